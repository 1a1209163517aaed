#include "common/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Format, PrintsAsPrintfDoesWhateverTheLength) {
    EXPECT_EQ(common::format("expected %02X, got %02X", 0x4f, 0x40), "expected 4F, got 40");
    EXPECT_EQ(common::format("%s", ""), "");
    // Past the stack buffer: the second pass must give every byte.
    const std::string longText(1000, 'x');
    EXPECT_EQ(common::format("[%s] %d", longText.c_str(), 7), "[" + longText + "] 7");
    // With the terminating null, 255 characters need 256 bytes and the "!" makes it 257, so the
    // two calls lie on either side of a 256-byte buffer.
    const std::string edge(255, 'y');
    EXPECT_EQ(common::format("%s", edge.c_str()), edge);
    EXPECT_EQ(common::format("%s!", edge.c_str()), edge + "!");
}

TEST(FormatDuration, MatchesTheLogForms) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    } cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {850ns, "850ns"},
        {1500ns, "1.5\u00b5s"},
        {1000ns, "1\u00b5s"},
        {12345us, "12.345ms"},
        {999999999ns, "999.999999ms"},
        {1s, "1s"},
        {1500ms, "1.5s"},
        {90s, "1m30s"},
        {3600s, "1h0m0s"},
        {3723s + 4ms, "1h2m3.004s"},
        {-1500ms, "-1.5s"},
        {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
         "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::formatDuration(c.d), c.text) << c.d.count();
        EXPECT_EQ(common::LineText().addDuration(c.d).view(), c.text) << c.d.count();
    }
}

TEST(FormatWhole, RoundsAndNamesNonFiniteValues) {
    EXPECT_EQ(common::formatWhole(70000.4), "70000");
    EXPECT_EQ(common::formatWhole(10.5), "10");  // round half to even, as printf does
    EXPECT_EQ(common::formatWhole(-500.3), "-500");
    EXPECT_EQ(common::formatWhole(std::nan("")), "NaN");
    EXPECT_EQ(common::formatWhole(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(common::formatWhole(-std::numeric_limits<double>::infinity()), "-Inf");
    // 1e300 has 301 digits before the point, far more than a small fixed buffer would hold.
    EXPECT_EQ(common::formatWhole(1e300).size(), 301u);
}

// Every finite value reads as printf's %.0f reads it, ties and signs included.
TEST(FormatWhole, AgreesWithPrintfOnEveryKindOfValue) {
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.5,
                                  1.5,
                                  2.5,
                                  -0.5,
                                  -2.5,
                                  0.49999999999999994,
                                  4503599627370495.5,
                                  9007199254740993.0,
                                  65535.5,
                                  65536.5,
                                  1e22,
                                  -1e22,
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::lowest(),
                                  std::numeric_limits<double>::denorm_min()};
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 2000; ++i) {  // crank-like values and arbitrary bit patterns
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        values.push_back(static_cast<double>(x % 10'000'000) / 16.0);
        double any;
        std::memcpy(&any, &x, sizeof any);
        if (std::isfinite(any)) {
            values.push_back(any);
        }
    }
    for (double v : values) {
        char expected[400];
        std::snprintf(expected, sizeof expected, "%.0f", v);
        EXPECT_EQ(common::formatWhole(v), expected) << v;
        EXPECT_EQ(common::LineText().add("x").addWhole(v).view(), std::string("x") + expected) << v;
    }
}

// The per-page log lines, put together piece by piece, read as printf makes them.
TEST(LineText, ReadsAsPrintfReadsTheSamePieces) {
    const std::uint64_t numbers[] = {
        0, 7, 12345, 65535, 1048575, 4294967295u, std::numeric_limits<std::uint64_t>::max()};
    for (std::uint64_t n : numbers) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "ant: %llu: power: %lluW",
                      static_cast<unsigned long long>(n), static_cast<unsigned long long>(n % 9));
        EXPECT_EQ(common::LineText()
                      .add("ant: ")
                      .addUnsigned(n)
                      .add(": power: ")
                      .addUnsigned(n % 9)
                      .add("W")
                      .view(),
                  expected);
    }
    EXPECT_EQ(common::LineText().view(), "");
    EXPECT_EQ(common::LineText().add("").addWhole(std::nan("")).add(" ").addWhole(-0.0).view(),
              "NaN -0");
}

// A line longer than the room keeps its beginning and loses the rest, never
// writing past its buffer; the three largest doubles and the words fit.
TEST(LineText, KeepsWhatFitsOfALongLine) {
    const std::string words(common::LineText::capacity - 3, 'w');
    common::LineText text;
    text.add(words).addUnsigned(123456).add("tail");
    EXPECT_EQ(text.view(), words + "123");
    common::LineText full;
    full.add(std::string(common::LineText::capacity, 'f')).addWhole(1e300).add("more");
    EXPECT_EQ(full.view(), std::string(common::LineText::capacity, 'f'));

    const double largest = std::numeric_limits<double>::max();
    common::LineText big;
    big.add("bt: watts: 250  rpm: 90  completedRevs: ")
        .addWhole(largest)
        .add("  lastRevTime: ")
        .addWhole(-largest)
        .add(" processingTime: ")
        .addDuration(std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()));
    EXPECT_EQ(big.view(),
              "bt: watts: 250  rpm: 90  completedRevs: " + common::formatWhole(largest) +
                  "  lastRevTime: " + common::formatWhole(-largest) +
                  " processingTime: -2562047h47m16.854775808s");
}

}  // namespace
