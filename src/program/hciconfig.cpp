#include "program/hciconfig.h"

#include "common/process.h"

namespace program {

common::Status runHciconfig(std::string_view action) {
    return common::runTool("hciconfig", {"hci0", std::string(action)});
}

}  // namespace program
