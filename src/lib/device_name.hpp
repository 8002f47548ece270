// The computer's name as a short, single-line display name for the device roster.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orb::device {

// COMPUTERNAME, else HOSTNAME, else the host name, cleaned; "This PC" when nothing is left.
std::string default_device_name_of_host();

// Keeps the code points of valid UTF-8 `text` except "(", ")", "/", ":", "\" and control
// codes, stopping after `limit` kept code points.
std::string sanitize_device_name(std::string_view text, std::size_t limit);

// The cleaning steps applied to one candidate name ("" when nothing is left).
std::string clean_device_name(std::string_view candidate);

}  // namespace orb::device
