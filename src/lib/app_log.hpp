// The application log: one line per event the page hands over, appended to
// <app log folder>/orbelin.log, which is moved aside to orbelin.log.old once it passes
// 1,000,000 bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace orb::applog {

inline constexpr std::uint64_t kLogRotateBytes = 1000000;

// Appends "<timestamp> [<level>] <message>\n" to orbelin.log in `log_dir`, with each line
// feed of the message written as " ⏎ ". Creates the folder when missing.
Status write_log_line(const std::filesystem::path& log_dir, const std::string& timestamp, const std::string& level,
                      const std::string& message);

// write_log_line into the application's log folder.
Status append_log(const std::string& timestamp, const std::string& level, const std::string& message);

}  // namespace orb::applog
