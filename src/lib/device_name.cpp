/*
 * Picks a display name for this computer and reduces it to a short single line. The first
 * environment value or host name that passes usable() is the one cleaned, so later sources are not
 * tried if cleaning empties it. The check comes first because the later steps decode the text with
 * utf8_next and need valid UTF-8. An empty result falls back to a fixed name.
 */
#include "lib/device_name.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "localfile/utf8.hpp"

namespace orb::device {
namespace {

using localfile::is_unicode_space;
using localfile::trim_unicode_space;
using localfile::utf8_append;
using localfile::utf8_next;

// A usable candidate: valid UTF-8 and not blank.
std::optional<std::string> usable(const char* value) {
    if (value == nullptr) return std::nullopt;
    std::string_view v(value);
    if (!localfile::utf8_valid(v) || trim_unicode_space(v).empty()) return std::nullopt;
    return std::string(v);
}

// A space is written only when another visible character follows it, so both ends come out
// trimmed: " a   b " gives "a b".
std::string collapse_spaces(std::string_view text) {
    std::string out;
    bool pending_space = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = utf8_next(text, pos);
        if (is_unicode_space(cp)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        utf8_append(out, cp);
    }
    return out;
}

}  // namespace

// Only kept code points count towards the limit, not bytes or dropped characters, so 60 kept code
// points can take up to 240 bytes.
std::string sanitize_device_name(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t kept = 0, pos = 0;
    while (pos < text.size() && kept < limit) {
        char32_t cp = utf8_next(text, pos);
        if (cp == '(' || cp == ')' || cp == '/' || cp == ':' || cp == '\\') continue;
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
        utf8_append(out, cp);
        ++kept;
    }
    return out;
}

std::string clean_device_name(std::string_view candidate) {
    std::string text = trim_unicode_space(candidate);
    // At most one suffix goes, and case matters: "x.lan.local" becomes "x.lan".
    if (text.ends_with(".local"))
        text.resize(text.size() - 6);
    else if (text.ends_with(".lan"))
        text.resize(text.size() - 4);
    // Runs of space collapse before the filter, which would otherwise delete a tab as a control
    // code and join the words around it. The last trim is still needed: "Mac (" leaves "Mac " once
    // the bracket is gone.
    text = collapse_spaces(text);
    return trim_unicode_space(sanitize_device_name(text, 60));
}

std::string default_device_name_of_host() {
    std::optional<std::string> candidate = usable(std::getenv("COMPUTERNAME"));
    if (!candidate) candidate = usable(std::getenv("HOSTNAME"));
    if (!candidate) {
        // The zeroed buffer and the size one short keep the text terminated even if the host name
        // fills it.
        char buf[HOST_NAME_MAX + 1] = {};
        if (::gethostname(buf, sizeof buf - 1) == 0) candidate = usable(buf);
    }
    std::string name = candidate ? clean_device_name(*candidate) : std::string();
    return name.empty() ? "This PC" : name;
}

}  // namespace orb::device
