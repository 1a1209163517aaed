#pragma once

namespace program {

// The first thing the program does. Descriptors 0 to 2 that were closed at
// start are opened on /dev/null, so that no descriptor the program opens later
// takes their numbers (the log would write into it); SIGPIPE is ignored, so a
// write to a pipe whose reader went away fails instead of ending the process.
// False (with a line on standard error, if it is open) when /dev/null cannot be
// opened. Call before any other thread runs and before any descriptor is opened.
bool prepareProcess() noexcept;

}  // namespace program
