#include "program/hciconfig.h"

#include "common/process.h"

namespace program {

common::Status runHciconfig(std::string_view adapter, std::string_view action) {
    return common::runTool("hciconfig", {std::string(adapter), std::string(action)});
}

}  // namespace program
