/*
 * Prints a notice to stderr and returns 2, ignoring its arguments.
 */
#include "bridge/root_command.h"

#include <cstdio>

namespace bridge {

int runRootCommand(int, char**) {
    std::fputs("bridge: not built yet\n", stderr);
    return 2;
}

}  // namespace bridge
