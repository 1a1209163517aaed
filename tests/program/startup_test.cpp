// The real start-up on the fake libusb and a scripted Bluetooth side: what
// each is handed, where it runs (the main thread's loop), and how the
// process ends.

#include "program/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ant/message.h"
#include "log/log.h"
#include "program/fatal.h"
#include "program/root_command.h"
#include "stick/event.h"
#include "support/ant_frames.h"
#include "usb/fake_libusb.h"

namespace {

// Changes the environment and standard output of the whole process, so it is called inside death
// test statements, where the child alone is affected. Standard output is flushed before it is
// redirected; otherwise text still in the buffer would turn up among the log lines being matched.
int runBridge(std::vector<std::string> args, const program::Sides& sides) {
    // hciconfig missing: logged, not fatal.
    ::setenv("PATH", "/nonexistent", 1);  // NOLINT(concurrency-mt-unsafe)
    (void)std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the log joins what the death test sees
    // Holds pointers into name and args. Both live in this function and are not changed after the
    // pointers are taken, so the pointers stay valid for the whole run.
    std::vector<char*> argv;
    std::string name = "kolvarin";
    argv.push_back(name.data());
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    // By convention argv ends with a null pointer that argc does not count: for {"--product",
    // "1009"} argc is 3 and the vector holds four entries.
    argv.push_back(nullptr);
    return program::runRootCommand(static_cast<int>(args.size() + 1), argv.data(), sides);
}

class StartUp : public testing::Test {
  protected:
    // The child starts as a fresh process rather than a fork of a parent that may already have
    // threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

using Bytes = std::vector<std::uint8_t>;

// For cases that need a sink to return but don't look at the readings.
struct Ignoring final : stick::ReadingSink {
    void reading(const stick::Event&) override {}
};

// A stick that takes every message, answers it, and after the scan-mode
// opening has then say: the transfers of afterScanOpen.
std::shared_ptr<usbtest::FakeLibusb> answeringStick(std::vector<usbtest::InResponse> afterScanOpen,
                                                    usbtest::FakeDevice device = {}) {
    auto fake = std::make_shared<usbtest::FakeLibusb>(std::vector<usbtest::FakeDevice>{device});
    fake->abandonInAfter = std::chrono::milliseconds(0);
    // The script is captured by value because the fake keeps this callback after the function has
    // returned.
    fake->answerOut([afterScanOpen](const Bytes& written) {
        auto answers = usbtest::completed(testsupport::stickAnswers(written));
        // An ANT frame starts with sync byte, length and message id, so index 2 is the id; the
        // size check has to come before the access. The extra transfers go behind the regular
        // answer, so the stick first confirms scan mode and then sends them.
        if (written.size() > 2 && written[2] == ant::OPEN_RX_SCAN_MODE) {
            answers.insert(answers.end(), afterScanOpen.begin(), afterScanOpen.end());
        }
        return answers;
    });
    return fake;
}

// Checks the whole path of one reading. The numbers are mixed in base on purpose: product 1008 is
// decimal and logged as 0x03f0, while vendor 0xffff shows up as 65535. The expected log also fixes
// the order of the start-up: the stick is opened, then Bluetooth starts and supplies the sink, and
// scan mode comes last, so a sink exists before the first reading.
TEST_F(StartUp, OpensTheStickWithTheNumbersAndHandsItsReadingsToBluetoothOnItsLoop) {
    EXPECT_EXIT(
        {
            const std::thread::id mainThread = std::this_thread::get_id();
            usbtest::FakeDevice device;
            device.vendor = 0xffff;
            device.product = 1008;
            program::Sides sides;
            sides.libusb = answeringStick(
                {{testsupport::bytesOf(testsupport::powerPage(12345, 250, 90))}}, device);
            // The first reading ends the process as the normal end would.
            struct Scripted final : stick::ReadingSink {
                // Taken before the start-up begins and compared in the callback, which proves that
                // the reading arrives on the thread that called runBridge.
                std::thread::id mainThread;
                // Receives the page built from device 12345, 250 W and 90 rpm, and logs the two
                // values it was handed, so the expected "got 250 90" shows they came through
                // unchanged.
                void reading(const stick::Event& event) override {
                    logging::logMsgf("got %u %u", event.Power, event.Cadence);
                    logging::logMsgf(
                        "bluetooth takes it %s",
                        std::this_thread::get_id() == mainThread ? "on main" : "apart");
                    // Ends the process from within the callback, so runBridge does not return in
                    // this case and the status 0 comes from here.
                    program::exitProcess(0);
                }
            };
            static Scripted scripted;
            scripted.mainThread = mainThread;
            sides.bluetooth = [](sd_event*,
                                 const program::BluetoothSettings&) -> stick::ReadingSink& {
                // Marks the moment of the call in the log; its place between "device opened" and
                // "scan mode started" is part of the expectation.
                logging::logMsg("bluetooth started");
                return scripted;
            };
            std::exit(runBridge(  // NOLINT(concurrency-mt-unsafe)
                {"--vendor=0xffff", "--product", "1008", "--device=12345"}, sides));
        },
        testing::ExitedWithCode(0),
        "Kolvarin .* built .*\n"
        ".* usb: vendor: 0xffff/65535\n"
        ".* usb: product: 0x03f0/1008\n"
        ".* ant: device: 0x3039/12345\n"
        ".* bt: hciconfig down failed: .*\n"
        ".* bt: hciconfig up failed: .*\n"
        ".* XXX 65535 1008\n"
        ".* ant: device opened\n"
        ".* bluetooth started\n"
        ".* ant: scan mode started\n"
        ".* ant: listening...\n"
        ".* ant: 12345: power: 250W  cadence: 90 rpm\n"
        ".* got 250 90\n"
        ".* bluetooth takes it on main\n$");
}

// Tells on standard error when the stick is given back.
class ReportingStick : public usbtest::FakeLibusb {
  public:
    using FakeLibusb::FakeLibusb;
    // Writes its line and then hands over to the base class, so the fake still does its own work
    // for the release.
    int releaseInterface(libusb_device_handle* handle, int interface) override {
        // An array rather than a pointer, so sizeof gives the text length plus the closing null
        // byte, which the write leaves out. The negation in front of the call uses its result and
        // so avoids the warning about an ignored one.
        const char text[] = "stick released\n";
        (void)!::write(STDERR_FILENO, text, sizeof text - 1);
        return FakeLibusb::releaseInterface(handle, interface);
    }
};

// The stick is released by a clean-up within the stop, so its line must stand between the last log
// line and the text of the stop.
TEST_F(StartUp, LosingTheStickIsAFatalStopThatGivesItBackFirst) {
    EXPECT_EXIT(
        {
            auto fake = std::make_shared<ReportingStick>();
            fake->abandonInAfter = std::chrono::milliseconds(0);
            fake->answerOut([](const Bytes& written) {
                auto answers = usbtest::completed(testsupport::stickAnswers(written));
                if (written.size() > 2 && written[2] == ant::OPEN_RX_SCAN_MODE) {
                    // An empty transfer with the status libusb uses for an unplugged device. It is
                    // queued behind the answer to the scan-mode opening, so the start-up completes
                    // and "listening..." is logged before the loss.
                    answers.push_back({{}, LIBUSB_TRANSFER_NO_DEVICE});
                }
                return answers;
            });
            program::Sides sides;
            sides.libusb = fake;
            sides.bluetooth = [](sd_event*,
                                 const program::BluetoothSettings&) -> stick::ReadingSink& {
                // Static because the lambda returns a reference that is used after it has
                // returned.
                static Ignoring ignoring;
                return ignoring;
            };
            std::exit(runBridge({}, sides));  // NOLINT(concurrency-mt-unsafe)
        },
        testing::ExitedWithCode(2),
        "ant: listening...\nstick released\nant: lost the stick: device was disconnected\n$");
}

// The XXX line gives vendor and product in decimal: 4047 is 0x0fcf and 4104 is 0x1008, the
// defaults when no option is given. "device not found" must follow it directly, so a Bluetooth
// start in between would break the match. The parentheses are escaped because the text is a regex.
TEST_F(StartUp, AStickThatCannotBeOpenedIsAFatalStopBeforeTheBluetoothSideStarts) {
    EXPECT_EXIT(
        {
            program::Sides sides;
            sides.libusb =
                std::make_shared<usbtest::FakeLibusb>(std::vector<usbtest::FakeDevice>{});
            sides.bluetooth = [](sd_event*,
                                 const program::BluetoothSettings&) -> stick::ReadingSink& {
                logging::logMsg("bluetooth started");
                static Ignoring ignoring;
                return ignoring;
            };
            std::exit(runBridge({}, sides));  // NOLINT(concurrency-mt-unsafe)
        },
        testing::ExitedWithCode(2),
        "ant: device: any\n.* XXX 4047 4104\ndevice not found\n"
        "hint: looked for USB device 0fcf:1008; no ANT stick \\(USB vendor 0fcf\\) is plugged "
        "in\n$");
}

// The user typed 1009 as lsqusb-style digits without 0x, so it is read as decimal, which is
// 0x03f1, and misses the stick 0x1009. The vendor of the fake device is left at its default, which
// the hint reports as 0fcf.
TEST_F(StartUp, AStickOfAnotherModelIsNamedWithTheOptionThatTakesIt) {
    EXPECT_EXIT(
        {
            usbtest::FakeDevice antusbM;
            antusbM.product = 0x1009;
            program::Sides sides;
            sides.libusb =
                std::make_shared<usbtest::FakeLibusb>(std::vector<usbtest::FakeDevice>{antusbM});
            sides.bluetooth = [](sd_event*,
                                 const program::BluetoothSettings&) -> stick::ReadingSink& {
                logging::logMsg("bluetooth started");
                static Ignoring ignoring;
                return ignoring;
            };
            std::exit(runBridge({"--product", "1009"}, sides));  // NOLINT(concurrency-mt-unsafe)
        },
        testing::ExitedWithCode(2),
        "XXX 4047 1009\ndevice not found\n"
        "hint: looked for USB device 0fcf:03f1; 0fcf:1009 is present: use --product 0x1009\n$");
}

TEST_F(StartUp, AnExceptionLeavingTheBluetoothSideIsAFatalStopWithItsText) {
    EXPECT_EXIT(
        {
            program::Sides sides;
            sides.libusb = answeringStick({});
            sides.bluetooth = [](sd_event*,
                                 const program::BluetoothSettings&) -> stick::ReadingSink& {
                // Thrown on the main thread after the stick was opened. It has to end in status 2
                // with the thread's name before the text, just as for a thread body.
                throw std::runtime_error("no loop");
            };
            std::exit(runBridge({}, sides));  // NOLINT(concurrency-mt-unsafe)
        },
        testing::ExitedWithCode(2),
        "ant: device: any\n.*main thread: unexpected error: no loop\n$");
}

// A bad value is a usage error with status 1, unlike the 2 of a fatal stop. The leading anchor
// shows that nothing is logged before the error, not even the version line that a normal start
// prints first. The value fails because its underscore has no digit after it.
TEST_F(StartUp, BadOptionValueStartsNeitherSide) {
    EXPECT_EXIT(
        {
            program::Sides sides;
            sides.libusb = answeringStick({});
            sides.bluetooth = [](sd_event*,
                                 const program::BluetoothSettings&) -> stick::ReadingSink& {
                logging::logMsg("bluetooth started");
                static Ignoring ignoring;
                return ignoring;
            };
            std::exit(runBridge(  // NOLINT(concurrency-mt-unsafe)
                {"--device=0x1_"}, sides));
        },
        testing::ExitedWithCode(1),
        "^Error: invalid --device \"0x1_\": parseHex: parsing \"0x1_\": invalid syntax\n"
        "Usage:\n  kolvarin \\[flags\\]\n.*version for kolvarin\n\n$");
}

// Rows that expect an error leave the numbers out, since there is no config to compare them with.
struct ConfigCase {
    std::string vendor, product, device;
    std::string error;  // empty: accepted
    std::uint64_t vendorID = 0, productID = 0;
    std::uint32_t deviceNumber = 0;
};

// The row x, y, z is wrong in each field but reports the vendor, so the conversion stops at the
// first failure. An empty device becomes 0. The device number has 32 bits: 0xffffffff still fits,
// and 0x100000000, one more, is out of range.
TEST(ReadConfig, ConvertsVendorThenProductThenDevice) {
    const ConfigCase cases[] = {
        {"0x0fcf", "0x1008", "", "", 0x0fcf, 0x1008, 0},
        {"1", "2", "0x3", "", 1, 2, 3},
        {"1", "2", "0xffffffff", "", 1, 2, 0xffffffff},
        {"x", "y", "z", "invalid --vendor \"x\": parseHex: parsing \"x\": invalid syntax"},
        {"1", "y", "z", "invalid --product \"y\": parseHex: parsing \"y\": invalid syntax"},
        {"1", "2", "z", "invalid --device \"z\": parseHex: parsing \"z\": invalid syntax"},
        {"1", "2", "0x100000000",
         "invalid --device \"0x100000000\": parseHex: parsing \"0x100000000\": value out of range"},
    };
    for (const ConfigCase& c : cases) {
        common::Result<program::config> cfg = program::readConfig(c.vendor, c.product, c.device);
        if (!c.error.empty()) {
            ASSERT_FALSE(cfg.ok()) << c.vendor << " " << c.product << " " << c.device;
            EXPECT_EQ(cfg.error().text(), c.error);
            // A failed result holds no config, so the field comparisons below must be skipped.
            continue;
        }
        ASSERT_TRUE(cfg.ok()) << cfg.error().text();
        // The config keeps the text as given next to the converted number.
        EXPECT_EQ(cfg->vendor, c.vendor);
        EXPECT_EQ(cfg->device, c.device);
        EXPECT_EQ(cfg->vendorID, c.vendorID);
        EXPECT_EQ(cfg->productID, c.productID);
        EXPECT_EQ(cfg->deviceNumber, c.deviceNumber);
    }
}

struct BluetoothOptionsCase {
    std::string hr, name, adapter;
    // Tells two cases apart: no value when the text was empty, and 0 when it was "any".
    std::optional<std::uint32_t> strap;
    std::string localName, adapterName;
};

// Empty texts, as the service's settings file passes them, keep the defaults.
TEST(ReadBluetoothOptions, TakesTheStrapNameAndAdapterGivenAndKeepsTheDefaultsForEmptyOnes) {
    // Numbers may be hex or decimal and may have underscores between digits: 0xbeef is 48879 and
    // 1_048_575 is 1048575.
    const BluetoothOptionsCase cases[] = {
        {"", "", "", std::nullopt, "Kolvarincranklet", "hci0"},
        {"any", "", "", 0, "Kolvarincranklet", "hci0"},
        {"0xbeef", "Box 2", "hci1", 48879, "Box 2", "hci1"},
        {"1_048_575", "", "hci9999", 1048575, "Kolvarincranklet", "hci9999"},
    };
    for (const BluetoothOptionsCase& c : cases) {
        // A new config for each row, because the options are written into it and an empty text
        // would otherwise keep the value of the row before.
        program::config cfg = program::newConfig();
        common::Status read = program::readBluetoothOptions(cfg, c.hr, c.name, c.adapter);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(cfg.strap, c.strap) << c.hr;
        EXPECT_EQ(cfg.localName, c.localName);
        EXPECT_EQ(cfg.adapter, c.adapterName);
    }
}

TEST(NewConfig, IsEmpty) {
    program::config cfg = program::newConfig();
    // Joined, the texts are empty only if each one is, so one comparison covers the three.
    EXPECT_EQ(cfg.vendor + cfg.product + cfg.device, "");
    EXPECT_EQ(cfg.vendorID + cfg.productID + cfg.deviceNumber, 0u);
}

}  // namespace
