#pragma once

#include <chrono>
#include <string>

namespace common {

// printf into a string, of any length.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...);

// A duration the way the log shows it: 0s, 850ns, 1.5µs, 12.345ms, 1m30s, 1h0m0s.
std::string formatDuration(std::chrono::nanoseconds d);

// A real number as %.0f prints it, with NaN, +Inf and -Inf for the non-finite.
std::string formatWhole(double value);

}  // namespace common
