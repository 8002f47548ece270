// The bodies of the desktop commands (log, audio, device name, speech, dictation, local
// files, calendar and reminders, secrets, GitHub) as the command bridge calls them, after it
// has read their arguments. The one place that connects the bridge to those services.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/managed_state.hpp"
#include "platform/result.hpp"

namespace orb::lib {

struct AppHandle;
using Answer = Result<nlohmann::ordered_json>;

Answer append_log(AppHandle& app, const std::string& timestamp, const std::string& level, const std::string& message);
Answer audio_status();
Answer mic_check();
Answer default_device_name();
Answer list_voices();
Answer speak_text(SpeechState& state, const std::string& text, const std::optional<std::string>& voice_id);
Answer is_speaking(SpeechState& state);
Answer stop_speaking(SpeechState& state);
Answer start_dictation();
Answer stop_dictation();
Answer canonicalize_path(const std::string& path);
Answer read_local_file(const std::string& path);
Answer get_calendar_events(std::uint8_t days);
Answer get_reminders();
Answer create_calendar_event(const std::string& title, const std::string& start, const std::string& end,
                             const std::optional<std::string>& calendar);
Answer create_reminder(const std::string& title, const std::optional<std::string>& due);
Answer read_secret(const std::string& name);
Answer write_secret(const std::string& name, const std::string& value);
Answer delete_secret(const std::string& name);
Answer get_github_issues(const std::string& repo);
Answer create_github_issue(const std::string& repo, const std::string& title, const std::string& body,
                           const std::vector<std::string>& labels);

}  // namespace orb::lib
