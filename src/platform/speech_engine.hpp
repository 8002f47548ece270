// Text-to-speech over espeak-ng.
//
// espeak-ng keeps one global engine per process and is not thread-safe, so this layer owns
// it: every call into espeak-ng goes through the one SpeechEngine, under its own lock. The
// voice list is read once, before anything is spoken, and kept.
//
// Output: by default espeak-ng plays through the desktop's audio (PulseAudio or ALSA) on its
// own thread, so `speak` returns as soon as the utterance is queued. With
// ORBELIN_SPEECH_OUTPUT=silent the audio is synthesized and dropped (for test machines
// without a sound device); `speak` then returns when synthesis has ended.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace orb::platform {

struct SpeechVoice {
    std::string id;        // the espeak-ng voice name, e.g. "English_(Great_Britain)"
    std::string name;      // the same with blanks for underscores
    std::string language;  // the voice's first language tag, e.g. "en-gb"
};

class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    // The installed voices in the engine's order (may be empty).
    virtual std::vector<SpeechVoice> voices() = 0;
    // Starts speaking `text` with the voice whose id is `voice_id` (empty: the default voice).
    // `should_stop` is polled while the engine works and ends the utterance when true.
    virtual Status speak(const std::string& text, const std::string& voice_id,
                         const std::function<bool()>& should_stop) = 0;
    // True while an utterance is being synthesized or played.
    virtual bool busy() = 0;
    // Cuts off the current utterance.
    virtual void cancel() = 0;
};

// The process-wide espeak-ng engine, initialized on the first call that succeeds. Failure
// is espeak-ng's error text; a later call tries again.
Result<std::shared_ptr<SpeechEngine>> espeak_engine();

// The installed espeak-ng voices, read once per process; empty when espeak-ng can't list
// them. Never opens the audio output.
std::vector<SpeechVoice> espeak_voices();

}  // namespace orb::platform
