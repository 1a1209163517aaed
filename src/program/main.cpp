/*
 * Readies the process before the command line runs; exits with 2 if that fails.
 */
#include "program/process_start.h"
#include "program/root_command.h"

int main(int argc, char** argv) {
    if (!program::prepareProcess()) {
        return 2;
    }
    return program::runRootCommand(argc, argv);
}
