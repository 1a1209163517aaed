#pragma once

#include "program/sides.h"

namespace program {

// Parses the command line and runs the bridge. Returns the exit status of
// help, version, completion and command-line errors; once the bridge has
// started the process ends through exitProcess and this never returns.
int runRootCommand(int argc, char** argv);
int runRootCommand(int argc, char** argv, const Sides& sides);

}  // namespace program
