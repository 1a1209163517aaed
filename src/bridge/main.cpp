/*
 * Exits with 2 if preparation fails, otherwise with the root command's status.
 */
#include "bridge/process_start.h"
#include "bridge/root_command.h"

int main(int argc, char** argv) {
    if (!bridge::prepareProcess()) {
        return 2;
    }
    return bridge::runRootCommand(argc, argv);
}
