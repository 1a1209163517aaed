#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// printf into a string, of any length.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...);

// A duration the way the log shows it: 0s, 850ns, 1.5µs, 12.345ms, 1m30s, 1h0m0s.
std::string formatDuration(std::chrono::nanoseconds d);

// A real number as %.0f prints it, with NaN, +Inf and -Inf for the non-finite.
std::string formatWhole(double value);

// A line put together in a buffer of its own, for the lines of every page: no
// allocation, and none of printf's machinery, which costs more than the rest
// of the line's way out. What does not fit is left out.
class LineText {
  public:
    // The words of a line and three numbers of any size.
    static constexpr std::size_t capacity = 1024;

    LineText& add(std::string_view text) noexcept;
    // As %u prints it.
    LineText& addUnsigned(std::uint64_t value) noexcept;
    // As formatWhole gives it.
    LineText& addWhole(double value) noexcept;
    // As formatDuration gives it.
    LineText& addDuration(std::chrono::nanoseconds d) noexcept;

    std::string_view view() const noexcept { return {text_, size_}; }

  private:
    char text_[capacity];
    std::size_t size_ = 0;
};

}  // namespace common
