/*
 * Runs the hciconfig tool on adapter hci0 with one action argument.
 */
#include "bridge/hciconfig.h"

#include "common/process.h"

namespace bridge {

common::Status runHciconfig(std::string_view action) {
    return common::runTool("hciconfig", {"hci0", std::string(action)});
}

}  // namespace bridge
