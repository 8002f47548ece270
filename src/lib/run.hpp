#pragma once

namespace orb::lib {

// The native host's entry: assembles the application, runs the event loop and returns
// the process's exit code (0 on quit and on a hand-over to a running instance, 101 when
// start-up fails).
int run(int argc, char** argv);

}  // namespace orb::lib
