// Speech output: listing the installed voices, speaking one text at a time, telling whether
// speech is under way and silencing it.
//
// SpeechState owns one worker thread that makes every call into the speech engine. The
// commands only exchange requests with it under a lock that is never held while the engine
// works, so `is_speaking` and `stop_speaking` (which run on the event-loop thread) answer at
// once even while a text is being synthesized. A stop, or a newer text, while an utterance
// is still waiting or being synthesized keeps that utterance from starting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/speech_engine.hpp"

namespace orb::speech {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

using EngineFactory = std::function<Result<std::shared_ptr<platform::SpeechEngine>>()>;

class SpeechState {
public:
    // The engine is made by the first `speak_text` that needs it; a failed attempt is
    // retried by the next one.
    explicit SpeechState(EngineFactory factory = platform::espeak_engine);
    ~SpeechState();
    SpeechState(const SpeechState&) = delete;
    SpeechState& operator=(const SpeechState&) = delete;

    // Speaks `text` (cutting off whatever is being spoken); answers once the utterance has
    // started, was replaced or stopped before starting, or failed. No, an empty or an unknown
    // voice id speaks with the default voice.
    Status speak(const std::string& text, const std::optional<std::string>& voice_id);
    Result<bool> is_speaking();
    Status stop();

private:
    struct Request {
        std::uint64_t gen;
        std::string text;
        std::string voice_id;
    };
    struct Outcome {
        bool ok = true;
        std::string error;
    };

    void run();
    void handle(std::unique_lock<std::mutex>& lock, Request request);

    EngineFactory factory_;
    std::mutex mu_;  // held only for short bookkeeping, never during engine calls
    std::condition_variable cv_;
    std::shared_ptr<platform::SpeechEngine> engine_;
    std::optional<Request> pending_;
    std::map<std::uint64_t, Outcome> outcomes_;
    std::atomic<std::uint64_t> generation_{0};  // bumped (under mu_) by every speak and stop
    bool active_ = false;                       // the worker has an utterance in hand
    std::uint64_t active_gen_ = 0;
    bool poisoned_ = false;
    std::atomic<bool> stopping_{false};
    std::thread worker_;
};

// The order of `list_voices`: English voices ("en" prefix, lower case) first, then by name
// compared byte by byte.
bool voice_order(const platform::SpeechVoice& a, const platform::SpeechVoice& b);

// Voice records {"id","name","language","quality":"default"}, stably sorted by voice_order.
nlohmann::ordered_json list_voice_records(std::vector<platform::SpeechVoice> voices);
// The installed voices.
nlohmann::ordered_json list_voice_records();

// Command bodies.
inline Status speak_with_voice(SpeechState& state, const std::string& text, const std::optional<std::string>& voice_id) {
    return state.speak(text, voice_id);
}
inline Result<bool> is_speaking(SpeechState& state) { return state.is_speaking(); }
inline Status stop_speaking(SpeechState& state) { return state.stop(); }

}  // namespace orb::speech
