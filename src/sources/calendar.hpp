// Calendar and reminder commands. This build has no calendar or reminder access: every one
// of them fails with the same sentence once the bridge has read its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace orb::sources {

inline constexpr const char* kAppleSourcesUnavailable = "Apple Calendar and Reminders aren't available on Linux yet.";

Result<nlohmann::json> get_calendar_events(std::uint8_t days);
Result<nlohmann::json> get_reminders();
Status create_calendar_event(const std::string& title, const std::string& start, const std::string& end,
                             const std::optional<std::string>& calendar);
Status create_reminder(const std::string& title, const std::optional<std::string>& due);

}  // namespace orb::sources
