/*
 * Turns the text of an unsigned number into a value of at most the given number of bits. Despite
 * its name, parseHex reads decimal, and the prefix selects another base: 0b binary, 0o or a bare 0
 * octal, 0x hexadecimal. Underscores are skipped while the digits are summed up, and
 * underscoresPlaced checks their places afterwards over the whole text.
 */
#include "cli/parse_hex.h"

#include <limits>
#include <string>

#include "common/format.h"
#include "common/quote.h"

namespace cli {

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

common::Error syntaxError(std::string_view s) {
    return common::Error(
        common::format("parseHex: parsing %s: invalid syntax", common::quote(s).c_str()));
}

common::Error rangeError(std::string_view s) {
    return common::Error(
        common::format("parseHex: parsing %s: value out of range", common::quote(s).c_str()));
}

// An underscore must stand between two digits, or a prefix and a digit.
bool underscoresPlaced(std::string_view s) {
    // Only the kind of the previous character matters. A prefix counts as a digit, so 0x_f passes,
    // while _1, 1__2 and 1_ fail.
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' &&
        (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        char c = lower(s[i]);
        if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') {
                return false;
            }
            saw = '_';
            continue;
        }
        if (saw == '_') {
            return false;
        }
        saw = '!';
    }
    return saw != '_';
}

}  // namespace

common::Result<std::uint64_t> parseHex(std::string_view s, int bits) {
    if (bits < 1 || bits > 64) {
        return common::Error(common::format("parseHex: bit size %d out of 1 to 64", bits));
    }
    if (s.empty()) {
        return syntaxError(s);
    }
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. 16 bits give 65535.
    const std::uint64_t maxValue =
        bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;

    std::string_view digits = s;
    unsigned base = 10;
    if (s[0] == '0') {
        // A marker needs a digit after it. A bare 0x is therefore read as octal and fails at the
        // x, while a bare 0 leaves no digits and gives 0.
        char marker = s.size() >= 3 ? lower(s[1]) : '\0';
        if (marker == 'b') {
            base = 2;
            digits = s.substr(2);
        } else if (marker == 'o') {
            base = 8;
            digits = s.substr(2);
        } else if (marker == 'x') {
            base = 16;
            digits = s.substr(2);
        } else {
            base = 8;
            digits = s.substr(1);
        }
    }

    std::uint64_t n = 0;
    bool underscores = false;
    for (char raw : digits) {
        char c = lower(raw);
        unsigned d = 0;
        if (c == '_') {
            underscores = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            // Letters up to z get values 10 to 35, and the base test below sorts them out: g is
            // 16, too large even for base 16.
            d = static_cast<unsigned>(c - 'a') + 10;
        } else {
            return syntaxError(s);
        }
        if (d >= base) {
            return syntaxError(s);
        }
        // A digit past the largest value would wrap maxValue - d below.
        if (d > maxValue || n > (maxValue - d) / base) {
            // With 8 bits, 256 stops at its last digit: n is 25 and (255 - 6) / 10 is 24. For 255
            // the limit is 25, so it passes.
            return rangeError(s);  // whatever follows
        }
        n = n * base + d;
    }
    if (underscores && !underscoresPlaced(s)) {
        return syntaxError(s);
    }
    return n;
}

}  // namespace cli
