#include "cli/parser.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/param_name.h"

namespace {

using Args = std::vector<std::string>;

cli::OptionTable table() {
    return {
        cli::textOption("vendor", "0x0fcf", "vendor"),
        cli::textOption("device", "", "device"),
        cli::Option{"name", 'n', cli::Option::Kind::Text, "", "a text option with a letter"},
        cli::switchOption("help", 'h', "help for kolvarin"),
        cli::switchOption("version", 'v', "version for kolvarin"),
    };
}

// Only the options named in values are compared, so a case can leave out those it does not care
// about. Positionals are always compared, and an empty list there means that none may be left
// over.
struct Accepted {
    const char* what;
    Args args;
    std::map<std::string, std::string> values;  // the options checked
    Args positionals;
};

void PrintTo(const Accepted& c, std::ostream* os) {
    *os << c.what;
}

class ParserAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(ParserAccepts, TheCommandLineWithTheseValues) {
    const Accepted& c = GetParam();
    common::Result<cli::ParsedOptions> parsed = cli::parseOptions(table(), c.args);
    // A failed parse has no options to read, so the test must stop here.
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    for (const auto& [name, value] : c.values) {
        EXPECT_EQ(parsed->text(name), value) << name;
    }
    EXPECT_EQ(parsed->positionals(), c.positionals);
}

// A text option takes the next argument whatever it looks like: "--vendor --device" sets vendor to
// "--device" and leaves device empty. A switch takes a value only after an equals sign, so "--help
// false" turns help on and keeps "false" as an ordinary argument. In a group, letters are read in
// turn until one wants a value: "-vn x" turns on version and gives "x" to name, while "-nabc"
// gives it "abc".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParserAccepts,
    testing::Values(
        Accepted{"defaults", {}, {{"vendor", "0x0fcf"}, {"device", ""}, {"help", "false"}}, {}},
        Accepted{"equals", {"--vendor=0x1"}, {{"vendor", "0x1"}}, {}},
        Accepted{"next argument", {"--vendor", "0x1"}, {{"vendor", "0x1"}}, {}},
        Accepted{"next argument that looks like an option",
                 {"--vendor", "--device"},
                 {{"vendor", "--device"}, {"device", ""}},
                 {}},
        Accepted{"next argument that is a lone hyphen", {"--vendor", "-"}, {{"vendor", "-"}}, {}},
        Accepted{"empty after equals", {"--vendor="}, {{"vendor", ""}}, {}},
        Accepted{"equals kept in the value", {"--vendor=a=b"}, {{"vendor", "a=b"}}, {}},
        Accepted{"last occurrence wins", {"--vendor", "1", "--vendor=2"}, {{"vendor", "2"}}, {}},
        Accepted{"switch by name", {"--help"}, {{"help", "true"}}, {}},
        Accepted{"switch never takes the next argument",
                 {"--help", "false"},
                 {{"help", "true"}},
                 {"false"}},
        Accepted{"switch set off again", {"-h", "--help=false"}, {{"help", "false"}}, {}},
        Accepted{"letters grouped", {"-hv"}, {{"help", "true"}, {"version", "true"}}, {}},
        Accepted{"letter with a value after equals", {"-h=0"}, {{"help", "false"}}, {}},
        Accepted{"letter taking the rest of the group", {"-nabc"}, {{"name", "abc"}}, {}},
        Accepted{"letter taking the next argument", {"-n", "-v"}, {{"name", "-v"}}, {}},
        Accepted{"switch then text letter in a group",
                 {"-vn", "x"},
                 {{"version", "true"}, {"name", "x"}},
                 {}},
        Accepted{"mixed order",
                 {"a", "--vendor", "1", "b", "-h"},
                 {{"vendor", "1"}, {"help", "true"}},
                 {"a", "b"}},
        Accepted{"double hyphen ends options",
                 {"--", "--vendor", "2", "-h"},
                 {{"vendor", "0x0fcf"}, {"help", "false"}},
                 {"--vendor", "2", "-h"}},
        Accepted{"lone hyphen and empty text are ordinary", {"-", ""}, {}, {"-", ""}},
        Accepted{"the word help is ordinary", {"help"}, {{"help", "false"}}, {"help"}}),
    [](const auto& p) { return testsupport::describedName(p.param.what); });

TEST(ParserAccepts, EveryTrueAndFalseFormOfASwitch) {
    for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
        auto parsed = cli::parseOptions(table(), {std::string("--help=") + on});
        ASSERT_TRUE(parsed.ok()) << on;
        EXPECT_TRUE(parsed->isOn("help")) << on;
    }
    for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
        // The switch is turned on first. It is off by default, so otherwise a value that was
        // ignored would pass unnoticed.
        auto parsed = cli::parseOptions(table(), {"-h", std::string("--help=") + off});
        ASSERT_TRUE(parsed.ok()) << off;
        EXPECT_FALSE(parsed->isOn("help")) << off;
    }
}

// With one ordinary argument before the double hyphen the position is 1. Without a double hyphen
// it is -1, which keeps that case apart from one standing at the very beginning.
TEST(ParserAccepts, RecordsWhereTheDoubleHyphenStood) {
    auto parsed = cli::parseOptions(table(), {"a", "--", "b"});
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->dashAt(), 1);
    EXPECT_TRUE(cli::parseOptions(table(), {"a"})->dashAt() == -1);
}

// The whole message is compared, so the quoting and escaping of what the user typed is part of
// each case.
struct Rejected {
    Args args;
    std::string error;
};

// These cases have no description, so the arguments themselves identify a failing one.
void PrintTo(const Rejected& c, std::ostream* os) {
    *os << testing::PrintToString(c.args);
}

class ParserRejects : public testing::TestWithParam<Rejected> {};

TEST_P(ParserRejects, WithThisError) {
    const Rejected& c = GetParam();
    common::Result<cli::ParsedOptions> parsed = cli::parseOptions(table(), c.args);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text(), c.error);
}

// "-vendor" with one hyphen is read as a group: v is a known switch, so the complaint is about e.
// "-h=" has nothing after the equals sign, which is then taken for a letter, while "-h=0" is
// accepted. An unknown option is an error on either side of --help. A character of two bytes is
// named whole, but a byte that is no valid text and control characters are escaped, so typed text
// cannot start a line of its own in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParserRejects,
    testing::Values(
        Rejected{{"--foo"}, "unknown flag: --foo"}, Rejected{{"--foo=1"}, "unknown flag: --foo"},
        Rejected{{"--help", "--foo"}, "unknown flag: --foo"},
        Rejected{{"--foo", "--help"}, "unknown flag: --foo"},
        Rejected{{"-vendor"}, "unknown shorthand flag: 'e' in -vendor"},
        Rejected{{"-x"}, "unknown shorthand flag: 'x' in -x"},
        Rejected{{"-h\xc3\xa9"}, "unknown shorthand flag: '\xc3\xa9' in -h\xc3\xa9"},
        // What cannot be printed is escaped, the rest of the text kept.
        Rejected{{"-\xff"}, "unknown shorthand flag: '\\xff' in -\\xff"},
        Rejected{{"-h\x1b[2J"}, "unknown shorthand flag: '\\x1b' in -h\\x1b[2J"},
        Rejected{{"--x\nError: FAKE"}, "unknown flag: --x\\nError: FAKE"},
        Rejected{{"---\r\"\\"}, "bad flag syntax: ---\\r\"\\"},
        Rejected{{"-'"}, "unknown shorthand flag: '\\'' in -'"},
        Rejected{{"-h="}, "unknown shorthand flag: '=' in -h="},
        Rejected{{"--vendor"}, "flag needs an argument: --vendor"},
        Rejected{{"-n"}, "flag needs an argument: 'n' in -n"},
        Rejected{{"---x"}, "bad flag syntax: ---x"}, Rejected{{"--=x"}, "bad flag syntax: --=x"},
        Rejected{{"---"}, "bad flag syntax: ---"},
        Rejected{{"--help=yes"},
                 "invalid argument \"yes\" for \"-h, --help\" flag: not a true or false value"},
        Rejected{{"--version="},
                 "invalid argument \"\" for \"-v, --version\" flag: not a true or false value"},
        Rejected{{"-v=\"x\""},
                 "invalid argument \"\\\"x\\\"\" for \"-v, --version\" flag: not a true or "
                 "false value"}),
    [](const auto& p) { return testsupport::paramName(p.param.args); });

// The index counts all arguments, options included. In "-n v completion" the v belongs to n, so
// the answer is 2; in "-nv completion" it is already part of the group, so the answer is 1. The
// result is -1 when there is no ordinary argument, when a double hyphen comes first, and after an
// unknown option, of which nobody can say whether it takes the next argument as its value.
TEST(FirstPositionalIndex, SkipsOptionsAndTheirValues) {
    struct Case {
        Args args;
        int index;
    };
    const Case cases[] = {
        {{"completion"}, 0},
        {{"--vendor", "completion", "x"}, 2},
        {{"--vendor=1", "completion"}, 1},
        {{"-hv", "completion"}, 1},
        {{"-n", "v", "completion"}, 2},
        {{"-nv", "completion"}, 1},
        {{"--", "completion"}, -1},
        {{"--foo", "completion"}, -1},
        {{"-h"}, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli::firstPositionalIndex(table(), c.args), c.index)
            << testing::PrintToString(c.args);
    }
}

}  // namespace
