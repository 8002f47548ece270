/*
 * Loads a kept file and picks its form by scanning its bytes: plain ASCII is moved out as it is,
 * while one byte outside that set turns the whole file to base64.
 */
#include "platform/kept_reply.hpp"

#include <glib.h>

#include "platform/assets.hpp"

namespace orb::platform {

bool is_plain_ascii(std::string_view bytes) {
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 || c > 0x7e) && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

std::optional<KeptFileReply> kept_file_reply(const std::string& dir, std::string_view name) {
    auto bytes = load_kept_file(dir, name);
    if (!bytes) return std::nullopt;
    if (is_plain_ascii(*bytes)) return KeptFileReply{true, std::move(*bytes)};
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes->data()), bytes->size());
    // The body copies the encoded text, so GLib's buffer can be freed right after.
    KeptFileReply reply{false, text};
    g_free(text);
    return reply;
}

}  // namespace orb::platform
