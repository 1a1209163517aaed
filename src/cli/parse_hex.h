#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace cli {

// Reads s as an unsigned number whose base follows from its prefix (0x, 0o,
// 0b, a leading 0 for octal, otherwise decimal; underscores between digits)
// and checks that it fits in bits (1 to 64). The error text quotes s and ends
// in "invalid syntax" or "value out of range"; the range is judged first,
// while reading from left to right.
common::Result<std::uint64_t> parseHex(std::string_view s, int bits);

}  // namespace cli
