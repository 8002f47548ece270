/*
 * The process entry point, which hands its arguments to run() and returns its exit code.
 */
#include "lib/run.hpp"

int main(int argc, char** argv) { return orb::lib::run(argc, argv); }
