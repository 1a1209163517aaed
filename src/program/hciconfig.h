#pragma once

#include <string_view>

#include "common/result.h"

namespace program {

// "hciconfig hci0 <action>" with common::runTool.
common::Status runHciconfig(std::string_view action);

}  // namespace program
