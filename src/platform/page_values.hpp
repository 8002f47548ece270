// Values handed to the page's script engine from this side of the bridge.
#pragma once

#include <jsc/jsc.h>

#include <string_view>

namespace orb::platform {

// A string value of the page's engine holding `text` (UTF-8), all of it: its length is
// taken as given, not from a terminating NUL. Text that is all ASCII, as the bridge's
// answers mostly are and base64 always is, becomes the engine's one-byte string after one
// scan and one copy. (Making it from a C string converts every byte into a two-byte buffer
// first, whatever the text: three times the main thread's time for a megabyte answer.)
// Text that is not UTF-8 gives the empty string, as it did from a C string.
JSCValue* page_string(JSCContext* js, std::string_view text);

}  // namespace orb::platform
