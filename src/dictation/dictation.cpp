/*
 * Keeps no state, so a stop without a start changes nothing.
 */
#include "dictation/dictation.hpp"

namespace orb::dictation {

Status start_dictation() { return err("Dictation isn't available on Linux yet."); }

void stop_dictation() {}

}  // namespace orb::dictation
