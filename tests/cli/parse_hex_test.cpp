#include "cli/parse_hex.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "support/param_name.h"

namespace {

enum class Want { Value, Syntax, Range };

struct Case {
    std::string text;
    int bits;
    Want want;
    std::uint64_t value = 0;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << testing::PrintToString(c.text) << " in " << c.bits << " bits";
}

// A hexadecimal prefix spelt out, so that no name reads as an address.
std::string caseName(const testing::TestParamInfo<Case>& info) {
    std::string_view text = info.param.text;
    std::string prefix;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        prefix = text[1] == 'x' ? "Hex" : "HEX";
        text.remove_prefix(2);
    }
    const std::string rest = text.empty() && !prefix.empty() ? "" : testsupport::paramName(text);
    return prefix + rest + "_in" + std::to_string(info.param.bits);
}

class ParseHex : public testing::TestWithParam<Case> {};

TEST_P(ParseHex, ReadsTheTextOrNamesWhyNot) {
    const Case& c = GetParam();
    common::Result<std::uint64_t> got = cli::parseHex(c.text, c.bits);
    switch (c.want) {
        case Want::Value:
            ASSERT_TRUE(got.ok()) << got.error().text();
            EXPECT_EQ(*got, c.value);
            break;
        case Want::Syntax:
            ASSERT_FALSE(got.ok()) << *got;
            EXPECT_EQ(got.error().text(), "parseHex: parsing \"" + c.text + "\": invalid syntax");
            break;
        case Want::Range:
            ASSERT_FALSE(got.ok()) << *got;
            EXPECT_EQ(got.error().text(),
                      "parseHex: parsing \"" + c.text + "\": value out of range");
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryPrefix, ParseHex,
    testing::Values(Case{"4047", 16, Want::Value, 4047}, Case{"0x0fcf", 16, Want::Value, 4047},
                    Case{"0X0FCF", 16, Want::Value, 4047}, Case{"0xAbC", 16, Want::Value, 0xabc},
                    Case{"07717", 16, Want::Value, 4047}, Case{"0o7717", 16, Want::Value, 4047},
                    Case{"0O7717", 16, Want::Value, 4047},
                    Case{"0b111111001111", 16, Want::Value, 4047}, Case{"0B1", 16, Want::Value, 1},
                    Case{"0", 16, Want::Value, 0}, Case{"00", 32, Want::Value, 0},
                    Case{"0x0", 32, Want::Value, 0}, Case{"1008", 16, Want::Value, 1008}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Underscores, ParseHex,
    testing::Values(Case{"0x0f_cf", 16, Want::Value, 4047}, Case{"4_047", 16, Want::Value, 4047},
                    Case{"0x_0fcf", 16, Want::Value, 4047}, Case{"0_7717", 16, Want::Value, 4047},
                    Case{"0b_1_0", 16, Want::Value, 2}, Case{"1__0", 16, Want::Syntax},
                    Case{"_1", 16, Want::Syntax}, Case{"1_", 16, Want::Syntax},
                    Case{"0x_", 16, Want::Syntax}, Case{"0_", 16, Want::Syntax},
                    Case{"_", 16, Want::Syntax}, Case{"0x__1", 16, Want::Syntax}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    InvalidSyntax, ParseHex,
    testing::Values(Case{"", 16, Want::Syntax}, Case{"0fcf", 16, Want::Syntax},
                    Case{"0x", 16, Want::Syntax}, Case{"0o", 16, Want::Syntax},
                    Case{"0b", 16, Want::Syntax}, Case{"0X", 16, Want::Syntax},
                    Case{"-1", 16, Want::Syntax}, Case{"+1", 16, Want::Syntax},
                    Case{" 1", 16, Want::Syntax}, Case{"1 ", 16, Want::Syntax},
                    Case{"08", 16, Want::Syntax}, Case{"0b2", 16, Want::Syntax},
                    Case{"0o8", 16, Want::Syntax}, Case{"0xg", 16, Want::Syntax},
                    Case{"12a", 16, Want::Syntax}, Case{"1.0", 16, Want::Syntax},
                    Case{"0x1p4", 16, Want::Syntax}, Case{"\xc3\xa9", 16, Want::Syntax}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Range, ParseHex,
    testing::Values(Case{"65535", 16, Want::Value, 65535}, Case{"0xffff", 16, Want::Value, 65535},
                    Case{"65536", 16, Want::Range}, Case{"0x10000", 16, Want::Range},
                    Case{"0x1ffffz", 16, Want::Range}, Case{"99999-", 16, Want::Range},
                    Case{"0b11111111111111111", 16, Want::Range}, Case{"0o200000", 16, Want::Range},
                    // A digit outside the base is judged before the range.
                    Case{"6553z9", 16, Want::Syntax}, Case{"1_0000_0", 16, Want::Range},
                    Case{"4294967295", 32, Want::Value, 4294967295u},
                    Case{"0xffff_ffff", 32, Want::Value, 0xffffffffu},
                    Case{"4294967296", 32, Want::Range}, Case{"0x100000000", 32, Want::Range},
                    Case{"18446744073709551615", 64, Want::Value, UINT64_MAX},
                    Case{"18446744073709551616", 64, Want::Range},
                    Case{"99999999999999999999999", 64, Want::Range}),
    caseName);

INSTANTIATE_TEST_SUITE_P(SmallBitSizes, ParseHex,
                         testing::Values(Case{"0", 1, Want::Value, 0}, Case{"1", 1, Want::Value, 1},
                                         Case{"2", 1, Want::Range}, Case{"0b10", 1, Want::Range},
                                         Case{"0x3", 2, Want::Value, 3}, Case{"4", 2, Want::Range},
                                         Case{"0x9", 2, Want::Range}, Case{"7", 3, Want::Value, 7},
                                         Case{"8", 3, Want::Range}, Case{"0o10", 3, Want::Range},
                                         Case{"0xf", 3, Want::Range}, Case{"10", 3, Want::Range}),
                         caseName);

TEST(ParseHexText, QuotesTextThatNeedsEscapes) {
    common::Result<std::uint64_t> got = cli::parseHex("1\"\n", 16);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "parseHex: parsing \"1\\\"\\n\": invalid syntax");
}

}  // namespace
