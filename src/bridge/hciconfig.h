#pragma once

#include <string_view>

#include "common/result.h"

namespace bridge {

// "hciconfig hci0 <action>" with common::runTool.
common::Status runHciconfig(std::string_view action);

}  // namespace bridge
