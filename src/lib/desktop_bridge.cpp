/*
 * Connects the command bridge to the services behind it. Each function passes its arguments on and
 * turns what comes back into an Answer: `null_or_error` for a Status, `value_or_error` for a
 * Result, and a direct return or conversion where the service reports no error here. No state is
 * kept in this file; the speech functions work on the SpeechState they are given.
 */
#include "lib/desktop_bridge.hpp"

#include "audio/audio.hpp"
#include "dictation/dictation.hpp"
#include "lib/app_log.hpp"
#include "lib/commands.hpp"
#include "lib/device_name.hpp"
#include "lib/secrets.hpp"
#include "localfile/localfile.hpp"
#include "sources/calendar.hpp"
#include "sources/github.hpp"

namespace orb::lib {

using nlohmann::ordered_json;

namespace {

// Success without a value becomes JSON null, so the page still gets an answer to its call.
Answer null_or_error(const Status& st) {
    if (!st) return err(st.error());
    return ordered_json(nullptr);
}

// T must be a type that ordered_json can be built from. The Result is taken by value so that its
// content can be moved out.
template <typename T>
Answer value_or_error(Result<T> r) {
    if (!r) return err(r.error());
    // The parentheses matter: with braces, nlohmann::json may take the value as a list and wrap it
    // in a one-element array.
    return ordered_json(std::move(r).value());
}

}  // namespace

// Takes the folder from the handle, so the log goes where the host was set up to write.
Answer append_log(AppHandle& app, const std::string& timestamp, const std::string& level, const std::string& message) {
    return null_or_error(applog::write_log_line(app.log_dir, timestamp, level, message));
}

Answer audio_status() { return audio::audio_status(); }
Answer mic_check() { return null_or_error(audio::mic_check()); }
Answer default_device_name() { return ordered_json(device::default_device_name_of_host()); }
Answer list_voices() { return speech::list_voice_records(); }

Answer speak_text(SpeechState& state, const std::string& text, const std::optional<std::string>& voice_id) {
    return null_or_error(speech::speak_with_voice(state, text, voice_id));
}
Answer is_speaking(SpeechState& state) { return value_or_error(speech::is_speaking(state)); }
Answer stop_speaking(SpeechState& state) { return null_or_error(speech::stop_speaking(state)); }

Answer start_dictation() { return null_or_error(dictation::start_dictation()); }
// The service's call yields nothing that is checked here, so the answer is null whatever state
// dictation was in.
Answer stop_dictation() {
    dictation::stop_dictation();
    return ordered_json(nullptr);
}

Answer canonicalize_path(const std::string& path) { return value_or_error(localfile::canonicalize_path(path)); }
Answer read_local_file(const std::string& path) { return value_or_error(localfile::read_local_file(path)); }

Answer get_calendar_events(std::uint8_t days) { return value_or_error(sources::get_calendar_events(days)); }
Answer get_reminders() { return value_or_error(sources::get_reminders()); }
// Answers null on success, unlike `create_github_issue`, which hands back the value its service
// returns.
Answer create_calendar_event(const std::string& title, const std::string& start, const std::string& end,
                             const std::optional<std::string>& calendar) {
    return null_or_error(sources::create_calendar_event(title, start, end, calendar));
}
Answer create_reminder(const std::string& title, const std::optional<std::string>& due) {
    return null_or_error(sources::create_reminder(title, due));
}

// Has three outcomes: a failed read is an error, a secret that does not exist is null, and a
// stored one is its string. A stored empty string stays "" and so differs from a missing secret.
Answer read_secret(const std::string& name) {
    auto r = secrets::read_secret(name);
    if (!r) return err(r.error());
    // `*r` is the optional inside the Result and `**r` the text inside that; the second is read
    // after the first is known to hold a value.
    return *r ? ordered_json(**r) : ordered_json(nullptr);
}
Answer write_secret(const std::string& name, const std::string& value) {
    return null_or_error(secrets::write_secret(name, value));
}
Answer delete_secret(const std::string& name) { return null_or_error(secrets::delete_secret(name)); }

Answer get_github_issues(const std::string& repo) { return value_or_error(sources::get_github_issues(repo)); }
Answer create_github_issue(const std::string& repo, const std::string& title, const std::string& body,
                           const std::vector<std::string>& labels) {
    return value_or_error(sources::create_github_issue(repo, title, body, labels));
}

}  // namespace orb::lib
