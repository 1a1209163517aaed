#include "common/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace common {

namespace {

// Builds the text from its end, as the digits come out lowest first.
class Backwards {
  public:
    void put(char c) { buf_[--at_] = c; }
    void put(std::string_view s) {
        for (auto it = s.rbegin(); it != s.rend(); ++it) {
            put(*it);
        }
    }
    void putInt(std::uint64_t v) {
        do {
            put(static_cast<char>('0' + v % 10));
            v /= 10;
        } while (v > 0);
    }
    // Puts ".ddd" of v / 10^prec without trailing zeros; returns v / 10^prec.
    std::uint64_t putFraction(std::uint64_t v, int prec) {
        bool any = false;
        for (int i = 0; i < prec; ++i) {
            auto digit = static_cast<char>(v % 10);
            any = any || digit != 0;
            if (any) {
                put(static_cast<char>('0' + digit));
            }
            v /= 10;
        }
        if (any) {
            put('.');
        }
        return v;
    }
    std::string_view view() const { return {buf_ + at_, sizeof buf_ - at_}; }

  private:
    // put() checks no bounds. The longest duration, -2562047h47m16.854775808s, takes 25 bytes.
    char buf_[40] = {};
    std::size_t at_ = sizeof buf_;
};

}  // namespace

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_list again;
    va_copy(again, args);
    // Most texts fit the stack buffer: one pass, one allocation.
    char buf[256];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    std::string text;
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
        text.assign(buf, static_cast<std::size_t>(n));
    } else if (n > 0) {
        // n leaves out the terminating null, which the second pass writes over the string's own
        // terminator. An n of zero or below leaves the text empty.
        text.resize(static_cast<std::size_t>(n));
        (void)std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    }
    va_end(again);
    return text;
}

namespace {

[[gnu::hot]] Backwards durationText(std::chrono::nanoseconds d) {
    const std::int64_t count = d.count();
    std::uint64_t u =
        count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    constexpr std::uint64_t micro = 1000, milli = 1000 * micro, second = 1000 * milli;
    Backwards out;
    out.put('s');
    if (u == 0) {
        out.put('0');
        return out;
    }
    if (u < second) {
        int prec = 0;
        if (u < micro) {
            out.put('n');
        } else if (u < milli) {
            prec = 3;
            out.put("\u00b5");
        } else {
            prec = 6;
            out.put('m');
        }
        out.putInt(out.putFraction(u, prec));
    } else {
        u = out.putFraction(u, 9);
        out.putInt(u % 60);
        u /= 60;
        if (u > 0) {
            out.put('m');
            out.putInt(u % 60);
            u /= 60;
            if (u > 0) {
                out.put('h');
                out.putInt(u);
            }
        }
    }
    if (count < 0) {
        out.put('-');
    }
    return out;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
    return std::string(durationText(d).view());
}

std::string formatWhole(double value) {
    LineText text;
    return std::string(text.addWhole(value).view());
}

[[gnu::hot]] LineText& LineText::add(std::string_view text) noexcept {
    const std::size_t n = std::min(text.size(), capacity - size_);
    std::copy_n(text.data(), n, text_ + size_);
    size_ += n;
    return *this;
}

[[gnu::hot]] LineText& LineText::addUnsigned(std::uint64_t value) noexcept {
    char digits[20];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    return add(std::string_view(digits, ec == std::errc() ? end : digits));
}

[[gnu::hot]] LineText& LineText::addWhole(double value) noexcept {
    if (std::isnan(value)) {
        return add("NaN");
    }
    if (std::isinf(value)) {
        return add(value > 0 ? "+Inf" : "-Inf");
    }
    // As printf's %.0f (the nearest whole number, a tie to even), without
    // printf's machinery: this runs for every notification.
    if (value > -9.0e18 && value < 9.0e18) {
        const double whole = std::trunc(value);
        const double fraction = value - whole;  // exact
        auto n = static_cast<std::int64_t>(whole);
        const bool odd = (n & 1) != 0;
        if (fraction > 0.5 || (fraction == 0.5 && odd)) {
            ++n;
        } else if (fraction < -0.5 || (fraction == -0.5 && odd)) {
            --n;
        }
        if (n < 0 || (n == 0 && std::signbit(value))) {
            add("-");
        }
        return addUnsigned(n < 0 ? 0 - static_cast<std::uint64_t>(n)
                                 : static_cast<std::uint64_t>(n));
    }
    // Beyond 19 digits: printf's.
    char wide[capacity];
    const int n = std::snprintf(wide, sizeof wide, "%.0f", value);
    return add(
        std::string_view(wide, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof wide - 1) : 0));
}

[[gnu::hot]] LineText& LineText::addDuration(std::chrono::nanoseconds d) noexcept {
    return add(durationText(d).view());
}

}  // namespace common
