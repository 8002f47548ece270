// The managed state objects that start-up creates, in this order, before the command
// dispatcher is installed. Each lives until the process ends and guards itself.
#pragma once

#include "speech/speech.hpp"
#include "sync/mod.hpp"

namespace orb {

// Dictation is not offered on this build; no command takes this record.
struct DictationState {};

// The speech service's state (its lock and engine).
using SpeechState = speech::SpeechState;

}  // namespace orb
