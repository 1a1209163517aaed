#pragma once

namespace bridge {

// Parses the command line and runs the bridge; returns only for statuses
// that end the process normally.
int runRootCommand(int argc, char** argv);

}  // namespace bridge
