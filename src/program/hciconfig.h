#pragma once

#include <string_view>

#include "common/result.h"

namespace program {

// "hciconfig <adapter> <action>" with common::runTool.
common::Status runHciconfig(std::string_view adapter, std::string_view action);

}  // namespace program
