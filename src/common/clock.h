#pragma once

#include <chrono>
#include <functional>

namespace common {

// The one clock of the program's deadlines and time stamps, and its
// injection point; a deadline is a Clock::time_point.
using Clock = std::chrono::steady_clock;
using Now = std::function<Clock::time_point()>;

}  // namespace common
