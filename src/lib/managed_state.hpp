// The managed state objects that start-up creates, in this order, before the command
// dispatcher is installed. Each lives until the process ends and guards itself.
#pragma once

#include <memory>
#include <mutex>

#include "sync/mod.hpp"

namespace orb {

// Dictation is not offered on this build; no command takes this record.
struct DictationState {};

// The speech service's state: `lock` is held by `speak_text` for its whole run; `engine` is
// the speech engine, made by the first `speak_text` that needs it.
struct SpeechState {
    std::mutex lock;
    std::shared_ptr<void> engine;
};

}  // namespace orb
