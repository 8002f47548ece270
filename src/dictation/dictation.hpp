// Dictation. Not offered on this build: starting fails, stopping does nothing, and none of
// the "dictation-text", "dictation-ended" or "dictation-error" events is ever sent.
#pragma once

#include "platform/result.hpp"

namespace orb::dictation {

// Always "Dictation isn't available on Linux yet."
Status start_dictation();
// Does nothing.
void stop_dictation();

}  // namespace orb::dictation
