#include "bridge/root_command.h"

int main(int argc, char** argv) {
    return bridge::runRootCommand(argc, argv);
}
