#pragma once

#include <string_view>

namespace common {

// Writes all of bytes to the file descriptor, going on after short writes and
// interruptions; gives up silently on any other error.
void writeAll(int fd, std::string_view bytes) noexcept;

}  // namespace common
