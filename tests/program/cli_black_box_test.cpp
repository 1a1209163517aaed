// The built bridge program as a black box: help, version, command-line
// errors, option values and the start-up up to the two sides.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>

#include "program/build_info.h"
#include "support/param_name.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;

// Compared byte for byte with standard output by the help test. usageText is cut from it, so a
// changed flag line is edited here once and both the help cases and the rejected command lines
// follow.
const std::string helpText =
    "Bridge an ANT+ cycling power trainer over Bluetooth Low Energy.\n"
    "This allows these trainers to be used with modern devices that don't support ANT+.\n"
    "\n"
    "Usage:\n"
    "  kolvarin [flags]\n"
    "\n"
    "Flags:\n"
    "      --adapter string   Bluetooth adapter to serve on (default \"hci0\")\n"
    "      --device string    ANT+ device number (hex or decimal). Use 0 or omit to listen to all "
    "devices\n"
    "  -h, --help             help for kolvarin\n"
    "      --hr string        ANT+ heart-rate strap to pass on too: its device number, or any for "
    "the first heard\n"
    "      --name string      Bluetooth LE name that apps see (default \"Kolvarincranklet\")\n"
    "      --product string   USB product ID (hex, e.g. 0x1008) (default \"0x1008\")\n"
    "      --vendor string    USB vendor ID (hex, e.g. 0x0fcf) (default \"0x0fcf\")\n"
    "  -v, --version          version for kolvarin\n";

// Drops the introduction and keeps the text from "Usage:" to the end, final newline included. It
// must stay below helpText: globals of one source file are initialised from top to bottom, and a
// "Usage:" that is not found would make substr throw before main starts.
const std::string usageText = helpText.substr(helpText.find("Usage:"));

// Records its arguments, prints noise on both outputs, reads its standard
// input and ends with $HCICONFIG_STATUS (or the given signal). With
// $HCICONFIG_FDS it also records what the bridge's descriptors 0 to 2 are
// and which signals it ignores itself.
const char* fakeHciconfig =
    "#!/bin/sh\n"
    "read -r ignored\n"
    "printf '%s\\n' \"$*\" >> \"$HCICONFIG_RECORD\"\n"
    "echo noise-out\n"
    "echo noise-err >&2\n"
    "if [ -n \"$HCICONFIG_FDS\" ]; then\n"
    "  for fd in 0 1 2; do\n"
    "    echo \"$fd $(command -p readlink /proc/$PPID/fd/$fd || echo closed)\" >> "
    "\"$HCICONFIG_FDS\"\n"
    "  done\n"
    "  command -p grep SigIgn /proc/$$/status >> \"$HCICONFIG_FDS\"\n"
    "fi\n"
    "if [ -n \"$HCICONFIG_SIGNAL\" ]; then kill -\"$HCICONFIG_SIGNAL\" $$; fi\n"
    "exit \"${HCICONFIG_STATUS:-0}\"\n";

// Gives each test its own temporary directory with the fake hciconfig in bin/. bridge() runs the
// real program there and returns its exit code and outputs, while recorded() tells which hciconfig
// calls it made. Tests judge the program by these two sources together.
class BridgeProgram : public testing::Test {
  protected:
    // If no directory could be made, the fatal assertion leaves SetUp before anything is written,
    // and gtest then skips the test body.
    void SetUp() override {
        dir_ = testprogram::makeTempDir();
        ASSERT_FALSE(dir_.empty());
        bin_ = dir_ + "/bin";
        fs::create_directories(bin_);
        // Holds no hciconfig. The PATH test uses it as an entry where the search finds nothing.
        fs::create_directories(dir_ + "/empty");
        installFake(bin_);
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failed clean-up here instead of throwing out of
        // TearDown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    void installFake(const std::string& where) {
        fs::create_directories(where);
        std::string path = where + "/hciconfig";
        // The unnamed stream is closed at the end of this statement, so the script is complete
        // before it is made executable. Running a file that is still open for writing can fail
        // with ETXTBSY.
        std::ofstream(path) << fakeHciconfig;
        ::chmod(path.c_str(), 0755);
    }

    // PATH is bin/ unless given.
    testprogram::Outcome bridge(const std::vector<std::string>& args,
                                const std::optional<std::string>& path = std::nullopt,
                                const std::string& cwd = "",
                                const std::vector<std::string>& extraEnv = {},
                                const std::function<void()>& inChild = {}) {
        // value_or replaces a path that was not given, not an empty one: std::nullopt gives
        // PATH=bin/, while "" gives a PATH that is set but empty, which is a case of its own in
        // the PATH test.
        std::vector<std::string> env = {
            "PATH=" + path.value_or(bin_),
            // No bus there: the Bluetooth side fails fast instead of waiting.
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ + "/no-such-bus",
            "HCICONFIG_RECORD=" + record(),
            "HOME=" + dir_,
            "TZ=UTC0",
        };
        // The switches of the fake, such as HCICONFIG_STATUS=3, come in here. They reach it
        // through the environment that the bridge passes on to hciconfig.
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return testprogram::run(BRIDGE_BINARY, args, env, cwd.empty() ? dir_ : cwd,
                                std::chrono::seconds(60), inChild);
    }

    std::string record() const { return dir_ + "/hciconfig-calls"; }
    // A record that does not exist reads as "", because nothing can be copied from a stream that
    // failed to open. So "" means that the fake did not run. The fake appends, so a test that runs
    // the bridge several times must remove the record in between if it wants the calls of one run.
    std::string recorded() const {
        std::ifstream in(record());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string dir_;
    std::string bin_;
};

// The message part of each log line; a line without the timestamp is kept
// whole, so that a comparison shows it.
std::vector<std::string> logMessages(const std::string& out) {
    // Date, time and one space take the first 20 characters, and the group holds what follows
    // them. The pattern is anchored at both ends and static, so it is compiled once.
    static const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$)");
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        lines.push_back(std::regex_match(line, m, stamped) ? m[1].str() : line);
    }
    return lines;
}

// The count is cut to the lines there are: asking for 4 of 2 lines gives 2, and the comparison
// then fails with both lists printed instead of reading past the end.
std::vector<std::string> firstLines(const std::vector<std::string>& lines, std::size_t n) {
    return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(n, lines.size()))};
}

// Built from the same constants as the program, so the expected line follows whatever version and
// time the build sets. It holds as long as test and bridge are built with the same values.
std::string banner() {
    return "Kolvarin " + program::Version + " built " + program::BuildTime;
}

TEST_F(BridgeProgram, WritesTheHelpForEveryWayOfAskingAndConvertsNoValue) {
    // Help wins over the version in either order, also within one group such as -vh. The bad
    // vendor values show that nothing is converted first: not-a-number is no number and 0x10000 is
    // one more than 16 bits hold, yet both runs end with 0. Extra words after the flags do no harm
    // either.
    const std::vector<std::vector<std::string>> asks = {
        {"--help"},
        {"-h"},
        {"-h", "-v"},
        {"-vh"},
        {"--version", "--help"},
        {"--help", "--vendor", "not-a-number"},
        {"--vendor=0x10000", "-h"},
        {"--help=true", "extra", "arguments"},
    };
    for (const auto& args : asks) {
        testprogram::Outcome r = bridge(args);
        EXPECT_EQ(r.exitCode, 0) << testing::PrintToString(args);
        EXPECT_EQ(r.out, helpText) << testing::PrintToString(args);
        EXPECT_EQ(r.err, "") << testing::PrintToString(args);
    }
    // One check after the loop is enough, since the record is kept across the eight runs and a
    // call from any of them would still be in it.
    EXPECT_EQ(recorded(), "") << "no child process may run";
}

TEST_F(BridgeProgram, WritesTheVersionLine) {
    // Not the same form as the first log line that banner() builds: the name is in lower case and
    // the build time stands in brackets.
    const std::string line =
        "kolvarin version " + program::Version + " (built " + program::BuildTime + ")\n";
    // --help=false switches help off again, so -v decides. As with help, the vendor zz is not
    // converted when the version is asked for.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-v"}, {"--version"}, {"--help=false", "-v"}, {"--vendor=zz", "--version"}}) {
        testprogram::Outcome r = bridge(args);
        EXPECT_EQ(r.exitCode, 0) << testing::PrintToString(args);
        EXPECT_EQ(r.out, line) << testing::PrintToString(args);
        EXPECT_EQ(r.err, "");
    }
}

// A command line that must be refused. The error is the text after "Error: ", without the newline.
struct CommandLineError {
    std::vector<std::string> args;
    std::string error;
};

// gtest looks for PrintTo in the namespace of the type. Without it a failing case would be shown
// as raw bytes of the struct.
void PrintTo(const CommandLineError& c, std::ostream* os) {
    *os << testing::PrintToString(c.args);
}

class BridgeProgramRejects : public BridgeProgram,
                             public testing::WithParamInterface<CommandLineError> {};

TEST_P(BridgeProgramRejects, WithTheErrorLineAndUsageOnStandardErrorOnly) {
    testprogram::Outcome r = bridge(GetParam().args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared. usageText already ends in a newline, so the one
    // added here stands for an empty last line.
    EXPECT_EQ(r.err, "Error: " + GetParam().error + "\n" + usageText + "\n");
    EXPECT_EQ(recorded(), "") << "no child process may run";
}

// The caller passes the value with its quotes and escapes as they must appear, because it shows up
// twice. For vendor and "0x" the result is: invalid --vendor "0x": parseHex: parsing "0x": invalid
// syntax.
std::string syntax(const std::string& option, const std::string& quoted) {
    return "invalid --" + option + " " + quoted + ": parseHex: parsing " + quoted +
           ": invalid syntax";
}

// For values too large for the option: above 65535 for vendor and product, above 4294967295 for
// device and hr. The case 0x1ffffz belongs here and not under syntax, since the digits before the
// z already exceed 16 bits and that is what gets reported.
std::string range(const std::string& option, const std::string& quoted) {
    return "invalid --" + option + " " + quoted + ": parseHex: parsing " + quoted +
           ": value out of range";
}

// Each word has 4 characters but 5 bytes, which makes 24 characters and 30 bytes, one byte over
// the limit of 29. The literal is split per word because c, a and f are hex digits: written in one
// piece, \xa9caf would be read as a single escape that is too large.
const std::string sixCafes =
    "caf\xc3\xa9"
    "caf\xc3\xa9"
    "caf\xc3\xa9"
    "caf\xc3\xa9"
    "caf\xc3\xa9"
    "caf\xc3\xa9";

// Limits are tried one step outside: 65536 for 16 bits, 4294967296 for 32 bits, 0x100000 for a
// strap, which ends at 1048575. A leading 0 means octal, so 0fcf is bad syntax and not hex. An
// option that needs a value takes the next argument even if it starts with dashes, so --vendor
// --product complains about the value "--product". Cases with several bad values pin down the
// order of the checks, as the first one found is the only one reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeProgramRejects,
    testing::Values(
        CommandLineError{{"--foo"}, "unknown flag: --foo"},
        CommandLineError{{"--foo=1"}, "unknown flag: --foo"},
        CommandLineError{{"--help", "--foo"}, "unknown flag: --foo"},
        CommandLineError{{"--foo", "--help"}, "unknown flag: --foo"},
        CommandLineError{{"-vendor"}, "unknown shorthand flag: 'e' in -vendor"},
        CommandLineError{{"-hx"}, "unknown shorthand flag: 'x' in -hx"},
        // Text that cannot be printed is escaped; it cannot forge a line or
        // steer the terminal. Printable text stays as it is.
        CommandLineError{{"--x\nError: FAKE"}, "unknown flag: --x\\nError: FAKE"},
        CommandLineError{{"--\x1b]0;title\x07"}, "unknown flag: --\\x1b]0;title\\a"},
        CommandLineError{{"-h\x1b[2J"}, "unknown shorthand flag: '\\x1b' in -h\\x1b[2J"},
        CommandLineError{{"---\r\n"}, "bad flag syntax: ---\\r\\n"},
        CommandLineError{{"--x\xff"}, "unknown flag: --x\\xff"},
        CommandLineError{{"--x\xe2\x80\xae"}, "unknown flag: --x\\u202e"},
        CommandLineError{{"--caf\xc3\xa9"}, "unknown flag: --caf\xc3\xa9"},
        CommandLineError{{"--a\"b\\c"}, "unknown flag: --a\"b\\c"},
        CommandLineError{{"--vendor"}, "flag needs an argument: --vendor"},
        CommandLineError{{"--device=1", "--product"}, "flag needs an argument: --product"},
        CommandLineError{{"---x"}, "bad flag syntax: ---x"},
        CommandLineError{{"--=x"}, "bad flag syntax: --=x"},
        CommandLineError{{"--help=yes"},
                         "invalid argument \"yes\" for \"-h, --help\" flag: not a true or false "
                         "value"},
        CommandLineError{{"-v=maybe"},
                         "invalid argument \"maybe\" for \"-v, --version\" flag: not a true or "
                         "false value"},
        CommandLineError{{"--vendor", "0fcf"}, syntax("vendor", "\"0fcf\"")},
        CommandLineError{{"--vendor", "0x"}, syntax("vendor", "\"0x\"")},
        CommandLineError{{"--vendor", "-1"}, syntax("vendor", "\"-1\"")},
        CommandLineError{{"--vendor", "+1"}, syntax("vendor", "\"+1\"")},
        CommandLineError{{"--vendor", "1__0"}, syntax("vendor", "\"1__0\"")},
        CommandLineError{{"--vendor="}, syntax("vendor", "\"\"")},
        CommandLineError{{"--vendor", " 1"}, syntax("vendor", "\" 1\"")},
        CommandLineError{{"--vendor", "0x10000"}, range("vendor", "\"0x10000\"")},
        CommandLineError{{"--vendor", "65536"}, range("vendor", "\"65536\"")},
        CommandLineError{{"--vendor", "0x1ffffz"}, range("vendor", "\"0x1ffffz\"")},
        CommandLineError{{"--vendor", "--product"}, syntax("vendor", "\"--product\"")},
        CommandLineError{{"--vendor", "a\"b\\c\n\t\x01\xff"},
                         syntax("vendor", "\"a\\\"b\\\\c\\n\\t\\x01\\xff\"")},
        CommandLineError{{"--product=0x"}, syntax("product", "\"0x\"")},
        CommandLineError{{"--product=65536"}, range("product", "\"65536\"")},
        CommandLineError{{"--device", "4294967296"}, range("device", "\"4294967296\"")},
        CommandLineError{{"--device", "0xfffff_"}, syntax("device", "\"0xfffff_\"")},
        // The vendor is read first, then the product, then the device.
        CommandLineError{{"--device=x", "--product=y", "--vendor=z"}, syntax("vendor", "\"z\"")},
        CommandLineError{{"--device=x", "--product=y"}, syntax("product", "\"y\"")},
        // The strap: "any" or a device number that a strap can have.
        CommandLineError{{"--hr", "Any"}, syntax("hr", "\"Any\"")},
        CommandLineError{{"--hr=0"},
                         "invalid --hr \"0\": an ANT+ device number is 1 to 1048575, or any for "
                         "the first strap heard"},
        CommandLineError{{"--hr=0x100000"},
                         "invalid --hr \"0x100000\": an ANT+ device number is 1 to 1048575, or any "
                         "for the first strap heard"},
        CommandLineError{{"--hr", "4294967296"}, range("hr", "\"4294967296\"")},
        // The name goes whole into the scan response: 29 bytes of printable UTF-8.
        CommandLineError{{"--name", "Kolvarincranklet Kolvarincrank"},
                         "invalid --name \"Kolvarincranklet Kolvarincrank\": 30 bytes, the "
                         "advertisement has room for 29"},
        // Bytes count, not characters: 24 of them.
        CommandLineError{
            {"--name", sixCafes},
            "invalid --name \"" + sixCafes + "\": 30 bytes, the advertisement has room for 29"},
        CommandLineError{{"--name", "two\nlines"},
                         "invalid --name \"two\\nlines\": only printable UTF-8 characters can be a "
                         "name"},
        CommandLineError{{"--name", "bad\xff"},
                         "invalid --name \"bad\\xff\": only printable UTF-8 characters can be a "
                         "name"},
        // The adapter becomes an object path and hciconfig's argument.
        CommandLineError{{"--adapter", "hci0/../hci1"},
                         "invalid --adapter \"hci0/../hci1\": not an adapter name such as hci0 or "
                         "hci1"},
        CommandLineError{{"--adapter", "-a"},
                         "invalid --adapter \"-a\": not an adapter name such as hci0 or hci1"},
        CommandLineError{{"--adapter", "hci01"},
                         "invalid --adapter \"hci01\": not an adapter name such as hci0 or hci1"},
        CommandLineError{{"--adapter", "hci"},
                         "invalid --adapter \"hci\": not an adapter name such as hci0 or hci1"},
        CommandLineError{{"--adapter", "hci 1"},
                         "invalid --adapter \"hci 1\": not an adapter name such as hci0 or hci1"},
        // The numbers first, then the strap, the name and the adapter.
        CommandLineError{{"--adapter=x", "--name=\n", "--hr=x", "--device=y"},
                         syntax("device", "\"y\"")},
        CommandLineError{{"--adapter=x", "--name=\n", "--hr=x"}, syntax("hr", "\"x\"")},
        CommandLineError{{"--adapter=x", "--name=\n"},
                         "invalid --name \"\\n\": only printable UTF-8 characters can be a name"}),
    [](const auto& p) { return testsupport::paramName(p.param.args); });

// A command line that must be accepted. idLines needs vendor, product and device in this order,
// because the test compares them, after the banner, with the first four log lines.
struct StartUp {
    std::vector<std::string> args;
    std::vector<std::string> idLines;  // the three identifier lines
};

void PrintTo(const StartUp& c, std::ostream* os) {
    *os << testing::PrintToString(c.args);
}

class BridgeProgramStarts : public BridgeProgram, public testing::WithParamInterface<StartUp> {};

// Identifiers are logged in hex and in decimal. Vendor and product are padded to four hex digits,
// as 0x0fcf/4047, but a device number to three, as 0x001/1.
const std::string defaultVendor = "usb: vendor: 0x0fcf/4047";
const std::string defaultProduct = "usb: product: 0x1008/4104";
// Expected when the device is omitted, empty or written as zero in any of the forms below.
const std::string anyDevice = "ant: device: any";

TEST_P(BridgeProgramStarts, LogsTheStartUpLinesFirstThenHandsOverToTheSides) {
    testprogram::Outcome r = bridge(GetParam().args);
    // A run stopped by the time limit has cut-off output, so the comparisons after this would only
    // mislead.
    ASSERT_FALSE(r.timedOut) << r.out;
    std::vector<std::string> lines = logMessages(r.out);
    std::vector<std::string> expected = {banner()};
    expected.insert(expected.end(), GetParam().idLines.begin(), GetParam().idLines.end());
    EXPECT_EQ(firstLines(lines, 4), expected) << r.out;
    // One down and one up, in this order, and no further call during the whole run.
    EXPECT_EQ(recorded(), "hci0 down\nhci0 up\n");
    // Failures are logged as "bt: hciconfig down failed: ...", so the missing word shows that both
    // runs counted as good.
    EXPECT_EQ(r.out.find("hciconfig"), std::string::npos) << r.out;
    // The fake prints noise-out and noise-err. Neither may show up in the outputs of the bridge,
    // where it would mix with the log.
    EXPECT_EQ(r.out.find("noise"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("noise"), std::string::npos) << r.err;
    // Without a stick and a Bluetooth stack one of the sides stops the process.
    EXPECT_EQ(r.exitCode, 2) << r.err;
    // Together with exit code 2, which differs from the 1 of a refused command line, this shows
    // that the process ended with a message and not in silence.
    EXPECT_NE(r.err, "");
}

// The first group writes 4047 in several ways: octal 07717 is 7*512 + 7*64 + 1*8 + 7, and single
// underscores between digits are allowed. Product 1008 has no prefix and is decimal, so it is
// logged as 0x03f0. Of a repeated option the last one counts. An empty device means any, although
// an empty vendor is an error. Plain words are passed over, and after -- the rest counts as plain
// words, so --vendor 1 has no effect there.
INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeProgramStarts,
    testing::Values(
        StartUp{{}, {defaultVendor, defaultProduct, anyDevice}},
        StartUp{{"--vendor", "4047"}, {defaultVendor, defaultProduct, anyDevice}},
        StartUp{{"--vendor=0x0FCF"}, {defaultVendor, defaultProduct, anyDevice}},
        StartUp{{"--vendor=07717"}, {defaultVendor, defaultProduct, anyDevice}},
        StartUp{{"--vendor=0o7717"}, {defaultVendor, defaultProduct, anyDevice}},
        StartUp{{"--vendor=0b111111001111"}, {defaultVendor, defaultProduct, anyDevice}},
        StartUp{{"--vendor=0x0f_cf"}, {defaultVendor, defaultProduct, anyDevice}},
        StartUp{{"--vendor=0xffff"}, {"usb: vendor: 0xffff/65535", defaultProduct, anyDevice}},
        StartUp{{"--vendor=1", "--vendor=2"}, {"usb: vendor: 0x0002/2", defaultProduct, anyDevice}},
        StartUp{{"--product", "1008"}, {defaultVendor, "usb: product: 0x03f0/1008", anyDevice}},
        StartUp{{"--device=0"}, {defaultVendor, defaultProduct, anyDevice}},
        StartUp{{"--device=0x0"}, {defaultVendor, defaultProduct, anyDevice}},
        StartUp{{"--device=00"}, {defaultVendor, defaultProduct, anyDevice}},
        StartUp{{"--device="}, {defaultVendor, defaultProduct, anyDevice}},
        StartUp{{"--device", "1"}, {defaultVendor, defaultProduct, "ant: device: 0x001/1"}},
        StartUp{{"--device", "12345"},
                {defaultVendor, defaultProduct, "ant: device: 0x3039/12345"}},
        StartUp{{"--device", "4294967295"},
                {defaultVendor, defaultProduct, "ant: device: 0xffffffff/4294967295"}},
        StartUp{{"help", "extra", "--device=7"},
                {defaultVendor, defaultProduct, "ant: device: 0x007/7"}},
        StartUp{{"--", "--vendor", "1"}, {defaultVendor, defaultProduct, anyDevice}}),
    [](const auto& p) { return testsupport::paramName(p.param.args); });

// With an empty list of lines the case asserts that nothing is said about strap, adapter or name,
// since the ANT side's line must then follow the identifiers directly.
struct BluetoothStartUp {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // after the identifier lines, before anything else
    std::string hciconfig;           // the calls recorded
};

void PrintTo(const BluetoothStartUp& c, std::ostream* os) {
    *os << testing::PrintToString(c.args);
}

class BridgeProgramStartsWith : public BridgeProgram,
                                public testing::WithParamInterface<BluetoothStartUp> {};

// What is given is said once after the identifiers, and the adapter is the
// one reset; empty values (as the service's settings file passes them) and
// the defaults change nothing.
TEST_P(BridgeProgramStartsWith, SaysTheStrapAdapterAndNameGivenAndResetsThatAdapter) {
    testprogram::Outcome r = bridge(GetParam().args);
    ASSERT_FALSE(r.timedOut) << r.out;
    std::vector<std::string> lines = logMessages(r.out);
    std::vector<std::string> expected = {banner(), defaultVendor, defaultProduct, anyDevice};
    // The order is strap, adapter, name, whatever the order on the command line: the last case
    // gives adapter, name and strap, and still expects the strap first.
    expected.insert(expected.end(), GetParam().lines.begin(), GetParam().lines.end());
    // What follows at once is the ANT side's first line.
    expected.push_back("XXX 4047 4104");
    // The length grows with the case. With three extra lines, 1 + 3 + 3 + 1 = 8 are compared.
    // Since the ANT side's line closes the list, an unexpected line before it makes the comparison
    // fail.
    EXPECT_EQ(firstLines(lines, expected.size()), expected) << r.out;
    EXPECT_EQ(recorded(), GetParam().hciconfig);
    EXPECT_EQ(r.exitCode, 2) << r.err;
}

// Naming a default value outright is as quiet as leaving it out. The strap 1048575 is the largest
// accepted. The long name has five words of 5 bytes and four spaces, 29 bytes in all.
INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeProgramStartsWith,
    testing::Values(
        BluetoothStartUp{{"--hr=", "--name=", "--adapter="}, {}, "hci0 down\nhci0 up\n"},
        BluetoothStartUp{
            {"--name=Kolvarincranklet", "--adapter", "hci0"}, {}, "hci0 down\nhci0 up\n"},
        BluetoothStartUp{{"--hr", "any"}, {"ant: heart-rate strap: any"}, "hci0 down\nhci0 up\n"},
        BluetoothStartUp{
            {"--hr=0xbeef"}, {"ant: heart-rate strap: 0xbeef/48879"}, "hci0 down\nhci0 up\n"},
        BluetoothStartUp{
            {"--hr=1048575"}, {"ant: heart-rate strap: 0xfffff/1048575"}, "hci0 down\nhci0 up\n"},
        BluetoothStartUp{{"--adapter", "hci12"}, {"bt: adapter: hci12"}, "hci12 down\nhci12 up\n"},
        // 29 bytes, the most that goes out whole.
        BluetoothStartUp{{"--name", "Caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9"},
                         {"bt: name: Caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9"},
                         "hci0 down\nhci0 up\n"},
        BluetoothStartUp{{"--adapter=hci1", "--name", "Box 2", "--hr", "7"},
                         {"ant: heart-rate strap: 0x007/7", "bt: adapter: hci1", "bt: name: Box 2"},
                         "hci1 down\nhci1 up\n"}),
    [](const auto& p) { return testsupport::paramName(p.param.args); });

// One way for the fake to fail, with the texts the bridge must log for it.
struct HciconfigRun {
    const char* what;
    std::vector<std::string> env;
    std::string downFailure;  // empty: no failure line expected
    std::string upFailure;
};

TEST_F(BridgeProgram, LogsFailingHciconfigRunsAndStartsAllTheSame) {
    // The environment is the same for both calls, so down and up fail alike. With a signal set,
    // the fake kills itself before it gets to its exit line, and KILL cannot be caught or ignored.
    const HciconfigRun runs[] = {
        {"exit status", {"HCICONFIG_STATUS=3"}, "exit status 3", "exit status 3"},
        {"signal", {"HCICONFIG_SIGNAL=KILL"}, "signal: Killed (9)", "signal: Killed (9)"},
    };
    for (const HciconfigRun& run : runs) {
        // Otherwise the second run would add its two calls to those of the first. In the first
        // round there is no file yet, which remove does not treat as an error.
        fs::remove(record());
        testprogram::Outcome r = bridge({}, std::nullopt, "", run.env);
        std::vector<std::string> lines = logMessages(r.out);
        std::vector<std::string> expected = {banner(),
                                             defaultVendor,
                                             defaultProduct,
                                             anyDevice,
                                             "bt: hciconfig down failed: " + run.downFailure,
                                             "bt: hciconfig up failed: " + run.upFailure};
        EXPECT_EQ(firstLines(lines, 6), expected) << run.what;
        // The up call must follow even though down failed. The fake writes its record before it
        // fails, so both calls are seen.
        EXPECT_EQ(recorded(), "hci0 down\nhci0 up\n") << run.what;
        EXPECT_EQ(r.exitCode, 2) << run.what;
    }
}

TEST_F(BridgeProgram, FollowsThePathRulesToFindHciconfig) {
    // These two fakes would record a call if they were run. An empty record in the relative cases
    // therefore shows that the tool was found there but not started.
    installFake(dir_ + "/cwd");
    installFake(dir_ + "/cwd/rel");
    // A directory usually has its execute bits set, so a search that tests nothing but permission
    // would stop at this one.
    fs::create_directories(dir_ + "/dir-named/hciconfig");
    std::string plain = dir_ + "/plain";
    fs::create_directories(plain);
    // Left without execute permission, so the search must go on to the next entry.
    std::ofstream(plain + "/hciconfig") << "not executable\n";
    std::string failing = dir_ + "/failing";
    fs::create_directories(failing);
    // Records nothing, unlike the fake. Status 5 in the log with an empty record proves that this
    // script ran and the one in bin/ did not.
    std::ofstream(failing + "/hciconfig") << "#!/bin/sh\nexit 5\n";
    ::chmod((failing + "/hciconfig").c_str(), 0755);

    struct Case {
        const char* what;
        std::string path;
        bool runs;          // the fake in bin/ was run, twice
        std::string error;  // the start of the failure text, if it fails
    };
    const std::string cwd = dir_ + "/cwd";
    // An empty entry means the current directory, as "." does. A tool found through a relative
    // entry ends the search with an error, even when a later absolute entry has one too: ".:bin"
    // fails instead of going on to bin/. A relative entry without the tool is passed over, so the
    // path beginning with "none:" still reaches bin/.
    const Case cases[] = {
        {"absolute entry", bin_, true, ""},
        {"missing everywhere", dir_ + "/empty", false, "\"hciconfig\" not found in PATH"},
        {"empty PATH", "", false, "\"hciconfig\" not found in PATH"},
        {"dot entry first", ".:" + bin_, false, "\"hciconfig\" found as \"./hciconfig\""},
        {"empty entry first", ":" + bin_, false, "\"hciconfig\" found as \"./hciconfig\""},
        {"relative entry first", "rel:" + bin_, false, "\"hciconfig\" found as \"rel/hciconfig\""},
        {"relative entries without the tool", "none:" + dir_ + "/empty/.:" + bin_, true, ""},
        {"directories and plain files are passed over", dir_ + "/dir-named:" + plain + ":" + bin_,
         true, ""},
        {"first executable wins", failing + ":" + bin_, false, "exit status 5"},
    };
    for (const Case& c : cases) {
        fs::remove(record());
        testprogram::Outcome r = bridge({}, c.path, cwd);
        std::vector<std::string> lines = logMessages(r.out);
        // Fatal, because fewer lines mean that the start-up itself broke and the later checks
        // would say little.
        ASSERT_GE(lines.size(), 4u) << c.what << "\n" << r.out << r.err;
        EXPECT_EQ(recorded(), c.runs ? "hci0 down\nhci0 up\n" : "") << c.what;
        if (c.error.empty()) {
            EXPECT_EQ(r.out.find("hciconfig"), std::string::npos) << c.what << "\n" << r.out;
        } else {
            // Guards the reads of lines[4] and lines[5], which follow the banner and the three
            // identifiers.
            ASSERT_GE(lines.size(), 6u) << c.what << "\n" << r.out;
            // rfind with position 0 looks at the start of the line only, so this tests a prefix
            // and leaves the rest of the message open.
            EXPECT_EQ(lines[4].rfind("bt: hciconfig down failed: " + c.error, 0), 0u)
                << c.what << "\n"
                << lines[4];
            EXPECT_EQ(lines[5].rfind("bt: hciconfig up failed: " + c.error, 0), 0u)
                << c.what << "\n"
                << lines[5];
        }
        EXPECT_EQ(r.exitCode, 2) << c.what;
    }
}

// A descriptor to close before the bridge starts, and the shell notation that does the same.
struct ClosedAtStart {
    int fd;
    const char* what;
};

TEST_F(BridgeProgram, OpensAStandardDescriptorClosedAtStartOnDevNull) {
    // Otherwise the first descriptor the bridge opens takes its number, and
    // log lines or reads go there.
    const ClosedAtStart cases[] = {{0, "<&-"}, {1, ">&-"}, {2, "2>&-"}};
    for (const ClosedAtStart& c : cases) {
        if (BRIDGE_EMULATED && c.fd == 0) {
            continue;  // see the skip below
        }
        // One file per descriptor. The fake appends, and lines of an earlier case would shift the
        // ones read by index below.
        const std::string fds = dir_ + "/fds-" + std::to_string(c.fd);
        int fd = c.fd;
        // The lambda has to run in the child before the bridge starts, so that the bridge finds
        // the descriptor closed. The fake then looks up 0, 1 and 2 of its parent process in /proc.
        testprogram::Outcome r =
            bridge({}, std::nullopt, "", {"HCICONFIG_FDS=" + fds}, [fd] { ::close(fd); });
        std::ifstream in(fds);
        std::string line;
        std::vector<std::string> lines;
        while (std::getline(in, line)) {
            lines.push_back(line);
        }
        // Each call of the fake writes the descriptors 0, 1 and 2 and then a SigIgn line. The
        // first three lines come from the down call, so the line index is the descriptor number.
        ASSERT_GE(lines.size(), 3u) << c.what << ": hciconfig did not run\n" << r.err;
        EXPECT_EQ(lines[static_cast<std::size_t>(c.fd)], std::to_string(c.fd) + " /dev/null")
            << c.what;
        EXPECT_EQ(r.exitCode, 2) << c.what << "\n" << r.err;
        // With standard output on /dev/null nothing of the log can be captured, but the final
        // message must still arrive on standard error.
        if (c.fd == 1) {
            EXPECT_EQ(r.out, "") << c.what;
            EXPECT_NE(r.err, "") << c.what;
        }
    }
    // Comes after the loop because GTEST_SKIP leaves the function: descriptors 1 and 2 have been
    // checked by then.
    if (BRIDGE_EMULATED) {
        GTEST_SKIP() << "fd 1 and 2 checked; fd 0 not: binfmt_misc hands qemu-user the program "
                        "on the lowest free descriptor, so fd 0 is never closed at start";
    }
}

TEST_F(BridgeProgram, GoesOnWhenStandardOutputLosesItsReaderAndGivesHciconfigDefaultSigpipe) {
    // As bridge | head -1 after the first line: every log write fails.
    const std::string fds = dir_ + "/fds";
    // After dup2, descriptor 1 is the write end of a pipe whose read end is closed. A write to it
    // raises SIGPIPE, or fails with EPIPE where the signal is ignored.
    testprogram::Outcome r = bridge({}, std::nullopt, "", {"HCICONFIG_FDS=" + fds}, [] {
        int readerless[2];
        if (::pipe(readerless) == 0) {
            ::dup2(readerless[1], STDOUT_FILENO);
            ::close(readerless[0]);
            ::close(readerless[1]);
        }
    });
    // The default action of SIGPIPE would end the bridge at its first log line, and the signal
    // number would show here.
    EXPECT_EQ(r.signal, 0) << "ended by a signal";
    EXPECT_EQ(recorded(), "hci0 down\nhci0 up\n");
    // The start-up went on to one of the sides, which stops it here.
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err, "");

    std::ifstream in(fds);
    std::string line;
    std::string ignored;
    while (std::getline(in, line)) {
        if (line.starts_with("SigIgn:")) {
            // Starts behind the 7 characters of "SigIgn:" and skips the white space. The fake runs
            // twice, so the value kept is the one from the up call.
            ignored = line.substr(line.find_first_not_of(" \t", 7));
        }
    }
    // Must be fatal: stoull throws on an empty string.
    ASSERT_FALSE(ignored.empty()) << "hciconfig did not record its signals";
    // In the mask of /proc, signal n is bit n - 1. On Linux SIGPIPE is usually 13, which gives
    // 0x1000.
    constexpr unsigned long long sigpipeBit = 1ull << (SIGPIPE - 1);
    // Ignored signals stay ignored across exec, so a bridge that ignores SIGPIPE for itself has to
    // set it back for hciconfig. The mask is in hex without a prefix, hence base 16.
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & sigpipeBit, 0u)
        << "hciconfig runs with SIGPIPE ignored: " << ignored;
}

}  // namespace
