#pragma once

#include <chrono>
#include <string_view>

#include "common/clock.h"

namespace common {

// Writes all of bytes to the file descriptor, going on after short writes and
// interruptions; gives up silently on any other error.
void writeAll(int fd, std::string_view bytes) noexcept;

// As writeAll, but gives up when deadline passes first: it writes only once
// poll() finds fd ready, at most PIPE_BUF bytes at a time, which a pipe or
// socket then takes without blocking. True if everything was written.
bool writeAllWithin(int fd, std::string_view bytes, common::Clock::time_point deadline) noexcept;

}  // namespace common
