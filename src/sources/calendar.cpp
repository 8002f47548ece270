/*
 * Answers each command with the header's shared sentence as an error, reading no argument and
 * keeping no state, so a caller only has to handle the failure path.
 */
#include "sources/calendar.hpp"

namespace orb::sources {

Result<nlohmann::json> get_calendar_events(std::uint8_t) { return err(kAppleSourcesUnavailable); }

Result<nlohmann::json> get_reminders() { return err(kAppleSourcesUnavailable); }

Status create_calendar_event(const std::string&, const std::string&, const std::string&,
                             const std::optional<std::string>&) {
    return err(kAppleSourcesUnavailable);
}

Status create_reminder(const std::string&, const std::optional<std::string>&) { return err(kAppleSourcesUnavailable); }

}  // namespace orb::sources
