#pragma once

#include <string>
#include <string_view>

#include "cli/option.h"

namespace cli {

// One line per visible option, sorted by long name, every description in the
// column three blanks after the longest left part; never wrapped.
std::string optionLines(const OptionTable& table);

// "Usage:", "  <usageLine>", an empty line, "Flags:" and the option lines.
std::string usageText(std::string_view usageLine, const OptionTable& table);

}  // namespace cli
