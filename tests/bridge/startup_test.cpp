// The real start-up with scripted sides: what they are handed, where they
// run (fibers on the main thread's loop), and how the process ends.

#include "bridge/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge/fatal.h"
#include "bridge/log.h"
#include "bridge/root_command.h"
#include "loop/condition.h"
#include "loop/fiber.h"

namespace {

// Runs the real root command inside the death test's child. The arguments are taken by value
// because argv needs writable char pointers, and the strings behind them have to stay in place
// until runRootCommand returns. Standard output is flushed before it is redirected, so that text
// already buffered still goes to the old destination and does not turn up in what the death test
// matches.
int runBridge(std::vector<std::string> args, const bridge::BridgeSides& sides) {
    // hciconfig missing: logged, not fatal.
    ::setenv("PATH", "/nonexistent", 1);  // NOLINT(concurrency-mt-unsafe)
    (void)std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the log joins what the death test sees
    // Pointers into name and args are stored here, so neither may be changed or resized once argv
    // is being filled.
    std::vector<char*> argv;
    std::string name = "bridge";
    argv.push_back(name.data());
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    // argv ends with a null pointer, as for main. It is not counted: three arguments give an argc
    // of 4, the program name included, while argv holds five entries.
    argv.push_back(nullptr);
    return bridge::runRootCommand(static_cast<int>(args.size() + 1), argv.data(), sides);
}

// With this death test style the child runs the test program anew up to the EXPECT_EXIT statement
// instead of going on from a bare fork, so it does not inherit a half-copied threaded process.
class StartUp : public testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The listener queues one event, closes the queue and then blocks for good, while the Bluetooth
// side drains the queue and returns. Exit code 0 therefore shows that the process ends with the
// Bluetooth side alone. The options mix both spellings, --name=value and --name value, and both
// bases: 0xffff is logged as 65535, and the plain 1008 is read as decimal and logged as 0x03f0.
TEST_F(StartUp, HandsTheNumbersAndQueueToTheListenerAndEndsWhenBluetoothReturnsWithoutWaiting) {
    EXPECT_EXIT(
        {
            const std::thread::id mainThread = std::this_thread::get_id();
            bridge::BridgeSides sides;
            sides.listenForTrainer =
                [mainThread](std::uint16_t vendor, std::uint16_t product, std::uint32_t device,
                             const std::shared_ptr<bridge::EventQueue>& events) {
                    bridge::logMsgf("listener %u %u %u %s", vendor, product, device,
                                    std::this_thread::get_id() == mainThread ? "on main" : "apart");
                    // A fiber: the thread is shared with the Bluetooth side.
                    bridge::logMsgf("listener in a fiber: %d", loop::Fiber::current() != nullptr);
                    // The pattern expects a capacity of 1, so the single send below fits even if
                    // the other side has not yet begun to receive.
                    bridge::logMsgf("capacity %zu", events->capacity());
                    events->send(bridge::Event{250, 90});
                    // Closing is what ends the receive loop of the Bluetooth side. The event sent
                    // just before must still be delivered, as the line "got 250 90" in the pattern
                    // requires.
                    events->close();
                    loop::OneShot().wait();  // the normal end must not wait
                };
            sides.exposeBluetooth =
                [mainThread](const std::shared_ptr<bridge::EventQueue>& events) {
                    // An empty result from receive means that the queue is closed and nothing is
                    // left in it.
                    while (auto event = events->receive()) {
                        bridge::logMsgf("got %u %u", event->Power, event->Cadence);
                    }
                    bridge::logMsgf("bluetooth returns %s",
                                    std::this_thread::get_id() == mainThread ? "on main" : "apart");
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
        ".* listener 65535 1008 12345 on main\n"
        ".* listener in a fiber: 1\n"
        ".* capacity 1\n"
        ".* got 250 90\n"
        ".* bluetooth returns on main\n$");
}

// The fatal stop runs the guard, which closes the queue, and that in turn lets the Bluetooth side
// return. Two ways out then compete: a normal end with code 0 and the stop with code 2. The test
// holds that the stop wins and that its message is the last thing written.
TEST_F(StartUp, ListenerFatalStopWinsOverTheBluetoothSideReturning) {
    EXPECT_EXIT(
        {
            bridge::BridgeSides sides;
            sides.listenForTrainer = [](std::uint16_t, std::uint16_t, std::uint32_t,
                                        const std::shared_ptr<bridge::EventQueue>& events) {
                bridge::CleanupGuard closeEvents([events] { events->close(); });
                bridge::fatalStop(common::Error("ant: no stick"));
            };
            sides.exposeBluetooth = [](const std::shared_ptr<bridge::EventQueue>& events) {
                while (events->receive()) {
                }
            };
            std::exit(runBridge(  // NOLINT(concurrency-mt-unsafe)
                {}, sides));
        },
        testing::ExitedWithCode(2), "ant: device: any\n.*ant: no stick\n$");
}

// Each half lets one side throw while the other is still waiting, so the stop may not depend on
// the other side coming to an end. The prefix tells which side failed: "trainer listener" in the
// first half, "main thread" in the second.
TEST_F(StartUp, AnExceptionLeavingEitherSideIsAFatalStopWithItsText) {
    EXPECT_EXIT(
        {
            bridge::BridgeSides sides;
            sides.listenForTrainer = [](std::uint16_t, std::uint16_t, std::uint32_t,
                                        const std::shared_ptr<bridge::EventQueue>&) {
                // As when a thread of the listener's cannot be made.
                throw std::system_error(EAGAIN, std::generic_category(), "pump");
            };
            sides.exposeBluetooth = [](const std::shared_ptr<bridge::EventQueue>& events) {
                // Nothing closes the queue in this half, so this loop is still waiting when the
                // process has to stop.
                while (events->receive()) {
                }
            };
            std::exit(runBridge({}, sides));  // NOLINT(concurrency-mt-unsafe)
        },
        testing::ExitedWithCode(2),
        "ant: device: any\n.*trainer listener: unexpected error: pump: Resource temporarily "
        "unavailable\n$");
    // The listener is parked on a OneShot nobody can signal, so only the exception from the
    // Bluetooth side can end the process.
    EXPECT_EXIT(
        {
            bridge::BridgeSides sides;
            sides.listenForTrainer = [](std::uint16_t, std::uint16_t, std::uint32_t,
                                        const std::shared_ptr<bridge::EventQueue>&) {
                loop::OneShot().wait();
            };
            sides.exposeBluetooth = [](const std::shared_ptr<bridge::EventQueue>&) {
                throw std::runtime_error("no loop");
            };
            std::exit(runBridge({}, sides));  // NOLINT(concurrency-mt-unsafe)
        },
        testing::ExitedWithCode(2),
        "ant: device: any\n.*main thread: unexpected error: no loop\n$");
}

// The pattern is anchored at both ends, so a "started" line from either side ahead of the error or
// after the usage would make it fail. Its last ".*" has to span the flag lines between the usage
// line and the one for --version. A bad option value ends with code 1, unlike the 2 of a fatal
// stop.
TEST_F(StartUp, BadOptionValueStartsNeitherSide) {
    EXPECT_EXIT(
        {
            bridge::BridgeSides sides;
            sides.listenForTrainer = [](std::uint16_t, std::uint16_t, std::uint32_t,
                                        const std::shared_ptr<bridge::EventQueue>&) {
                bridge::logMsg("listener started");
            };
            sides.exposeBluetooth = [](const std::shared_ptr<bridge::EventQueue>&) {
                bridge::logMsg("bluetooth started");
            };
            std::exit(runBridge(  // NOLINT(concurrency-mt-unsafe)
                {"--device=0x1_"}, sides));
        },
        testing::ExitedWithCode(1),
        "^Error: invalid --device \"0x1_\": parseHex: parsing \"0x1_\": invalid syntax\n"
        "Usage:\n  bridge \\[flags\\]\n.*version for bridge\n\n$");
}

// One row for readConfig: the three option texts, then either the expected error or the expected
// numbers. Rows that expect an error leave the numbers at zero, since they are not compared.
struct ConfigCase {
    std::string vendor, product, device;
    std::string error;  // empty: accepted
    std::uint64_t vendorID = 0, productID = 0;
    std::uint32_t deviceNumber = 0;
};

// The row x, y, z has three bad values but expects only the vendor's error, and the row 1, y, z
// only the product's, which pins the order of conversion. An empty device is accepted and gives 0.
// The device number has 32 bits: 0xffffffff passes and 0x100000000, one more, is out of range.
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
        common::Result<bridge::config> cfg = bridge::readConfig(c.vendor, c.product, c.device);
        if (!c.error.empty()) {
            // ASSERT rather than EXPECT, because the next line reads the error, which a successful
            // result does not have.
            ASSERT_FALSE(cfg.ok()) << c.vendor << " " << c.product << " " << c.device;
            EXPECT_EQ(cfg.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(cfg.ok()) << cfg.error().text();
        // The configuration keeps the texts as they were given beside the numbers made from them,
        // so both are compared.
        EXPECT_EQ(cfg->vendor, c.vendor);
        EXPECT_EQ(cfg->device, c.device);
        EXPECT_EQ(cfg->vendorID, c.vendorID);
        EXPECT_EQ(cfg->productID, c.productID);
        EXPECT_EQ(cfg->deviceNumber, c.deviceNumber);
    }
}

// Joining the three texts gives an empty string only if each of them is empty, so one comparison
// covers them all.
TEST(NewConfig, IsEmpty) {
    bridge::config cfg = bridge::newConfig();
    EXPECT_EQ(cfg.vendor + cfg.product + cfg.device, "");
    EXPECT_EQ(cfg.vendorID + cfg.productID + cfg.deviceNumber, 0u);
}

}  // namespace
