#include "platform/page_values.hpp"

namespace orb::platform {

JSCValue* page_string(JSCContext* js, std::string_view text) {
    // The engine copies the bytes before this returns: they are lent, not handed over.
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(js, bytes);
    g_bytes_unref(bytes);
    return value;
}

}  // namespace orb::platform
