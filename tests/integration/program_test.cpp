#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "private_bluez.h"
#include "program/root_command.h"
#include "support/ant_frames.h"
#include "support/child_process.h"
#include "support/notify_socket.h"
#include "usb/fake_libusb.h"

namespace program {
namespace {

// The log and the status texts print these ids in decimal: 0x3039 is the 12345 and 0xBEEF the
// 48879 that the tests look for.
constexpr std::uint32_t trainer = 0x3039;
constexpr std::uint32_t strap = 0xBEEF;

// A directory with an hciconfig that succeeds without touching any controller.
class FakeHciconfig {
  public:
    // Leaves dir_ empty when no directory could be made, which callers check before they put it on
    // PATH. An empty TMPDIR counts as unset.
    FakeHciconfig() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bridge-hci-XXXXXX";
        // mkdtemp replaces the X's in place, so pattern holds the real name only after the call
        // has succeeded.
        if (::mkdtemp(pattern.data())) {
            dir_ = pattern;
            // The temporary stream is closed at the end of this statement, so the script is
            // complete on disk before it is made executable.
            std::ofstream(dir_ + "/hciconfig") << "#!/bin/sh\nexit 0\n";
            ::chmod((dir_ + "/hciconfig").c_str(), 0755);
        }
    }
    ~FakeHciconfig() {
        // With an empty dir_ the paths would point at the root directory. The script goes first
        // because rmdir removes only an empty directory.
        if (!dir_.empty()) {
            ::unlink((dir_ + "/hciconfig").c_str());
            ::rmdir(dir_.c_str());
        }
    }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
};

// The whole program on the fake libusb, whose stick takes and answers the
// set-up, with these arguments. Commands on inputFd: "page" makes the stick
// hear one power page of the trainer (200 W), "page300" one of 300 W, "beat1"
// to "beat3" the pages of a strap (142 bpm) with its first to third beat
// 432/1024 s apart, "unplug" pulls the stick.
void runBridgeWithFakeStickAndArgs(int inputFd, std::vector<std::string> args) {
    // Shared between the program and the command thread. The thread is detached, so it holds its
    // own reference and the stick cannot vanish under it.
    auto stick = std::make_shared<usbtest::FakeLibusb>();
    stick->abandonInAfter = std::chrono::milliseconds(0);  // a stick may stay silent
    // Each frame the program writes is completed with the answers stickAnswers makes for it, so
    // the set-up runs through without a real stick.
    stick->answerOut([](const std::vector<std::uint8_t>& written) {
        return usbtest::completed(testsupport::stickAnswers(written));
    });
    // Turns words from the test into stick traffic while runRootCommand occupies the calling
    // thread.
    std::thread commands([stick, inputFd] {
        std::FILE* in = ::fdopen(inputFd, "r");
        char word[16];
        // The width of 15 leaves room for the terminating null in word. The loop ends at end of
        // input, and a word that matches no branch is ignored.
        while (in && std::fscanf(in, "%15s", word) == 1) {
            if (std::strcmp(word, "page") == 0) {
                stick->respond({testsupport::bytesOf(testsupport::powerPage(trainer, 200, 90))});
            } else if (std::strcmp(word, "page300") == 0) {
                stick->respond({testsupport::bytesOf(testsupport::powerPage(trainer, 300, 90))});
            } else if (std::strncmp(word, "beat", 4) == 0 && word[4] >= '1' && word[4] <= '3') {
                // The digit is both the beat count and the source of the beat time: beat1 is at
                // 1000, beat2 at 1432 and beat3 at 1864, in units of 1/1024 s. The page also
                // carries the time of the beat before, 432 units earlier, so beat2 names 1000.
                const auto n = static_cast<std::uint8_t>(word[4] - '0');
                const auto at = static_cast<std::uint16_t>(1000 + 432 * (n - 1));
                stick->respond({testsupport::bytesOf(testsupport::heartRatePage(
                    strap, 0x04, at, n, 142, static_cast<std::uint16_t>(at - 432)))});
            } else if (std::strcmp(word, "unplug") == 0) {
                // No data and a status of "no device": this is how libusb reports a transfer whose
                // device has been pulled.
                stick->respond({{}, LIBUSB_TRANSFER_NO_DEVICE});
            }
        }
    });
    commands.detach();  // the process ends through a stop of the program's own
    Sides sides;
    sides.libusb = stick;
    // The program name must be in place before the pointers below are taken, as an insertion may
    // move the strings.
    args.insert(args.begin(), "kolvarin");
    // Points into the strings of args, which live until runRootCommand has returned. The closing
    // null pointer is not part of the argument count, as argc is taken from args.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    runRootCommand(static_cast<int>(args.size()), argv.data(), sides);
}

// Takes the input descriptor alone, so that it can be handed to ForkedChild::start as it is. Tests
// that need arguments wrap the longer form in a lambda.
void runBridgeWithFakeStick(int inputFd) {
    runBridgeWithFakeStickAndArgs(inputFd, {});
}

// Follows one run from advertising through two notifications to the unplug, then checks the order
// of events in the log, which is complete only once the child has ended.
TEST(Program, AdvertisesNotifiesAndStillExitsWith2OnAFatalStopOfTheAntSide) {
    if (auto missing = testbus::PrivateBluez::missingComponent()) {
        GTEST_SKIP() << *missing;
    }
    FakeHciconfig hciconfig;
    ASSERT_FALSE(hciconfig.dir().empty());
    // Kept to put PATH back later. The fake directory goes in front, so its hciconfig is found
    // before a real one, while other tools are still found behind it. The null check matters
    // because a std::string must not be built from a null pointer.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (hciconfig.dir() + ":" + path).c_str(), 1);
    testbus::PrivateBluez bluez;
    ASSERT_TRUE(bluez.start());

    testbus::ForkedChild child;
    ASSERT_TRUE(child.start(runBridgeWithFakeStick));
    ASSERT_TRUE(bluez.standIn().waitForLine("advertisement-registered"));
    ASSERT_TRUE(bluez.standIn().waitForLine("discoverable true"));
    // Once the second value is out, the first event's line is in the log.
    ASSERT_TRUE(child.send("page\n"));
    ASSERT_TRUE(bluez.standIn().waitForLine("value "));
    ASSERT_TRUE(child.send("page\n"));
    auto values = bluez.standIn().waitForLines("value ", 2);
    ASSERT_EQ(values.size(), 2u);
    for (const std::string& value : values) {
        // The payload is little-endian: 2000 is the flags field 0x0020 (crank data present), and
        // c800 is 0x00c8, or 200 W. Only this start is compared, since the crank fields follow it.
        EXPECT_TRUE(testbus::fieldsOf(value, 2).at(0).starts_with("2000c800")) << value;
    }
    ASSERT_TRUE(child.send("unplug\n"));
    testbus::ForkedChild::Outcome outcome = child.wait();
    ::setenv("PATH", path.c_str(), 1);

    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_TRUE(outcome.err.starts_with("ant: lost the stick: ")) << outcome.err;
    std::vector<std::string> log = testsupport::logMessages(outcome.out);
    // Gives the index of the first log message with this prefix, or -1 if there is none, so one
    // helper can test for absence, presence and order.
    auto at = [&](std::string_view prefix) {
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i].starts_with(prefix)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    EXPECT_EQ(at("bt: hciconfig"), -1) << outcome.out;
    EXPECT_GE(at("bt: BLE advertising..."), 0) << outcome.out;
    // This also fails when the watts line is missing: at() then gives -1, which cannot exceed the
    // index of the advertising line.
    EXPECT_GT(at("bt: watts: 200  rpm: 90  completedRevs: "), at("bt: BLE advertising..."))
        << outcome.out;
}

// The whole program on the fake stick and the stand-in, for the tests below.
class ProgramOnStandIn : public ::testing::Test {
  protected:
    // A skip or a failed ASSERT in here keeps the test body from running, so the bodies can count
    // on a program that advertises and listens to the stick.
    void SetUp() override {
        if (auto missing = testbus::PrivateBluez::missingComponent()) {
            GTEST_SKIP() << *missing;
        }
        ASSERT_FALSE(hciconfig_.dir().empty());
        path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (hciconfig_.dir() + ":" + path_).c_str(), 1);
        ASSERT_TRUE(bluez_.start());
        ASSERT_TRUE(child_.start(runBridgeWithFakeStick));
        ASSERT_TRUE(bluez_.standIn().waitForLine("discoverable true"));
        // Advertising alone does not show that the stick is being read, so this waits for the ANT
        // side too before a test sends its first page.
        ASSERT_TRUE(waitForLogs("ant: listening...", 1));
    }
    void TearDown() override { ::setenv("PATH", path_.c_str(), 1); }

    // Waits until the log holds n messages that start with prefix.
    bool waitForLogs(std::string_view prefix, std::size_t n) {
        return child_.output()
                   .waitForMatches(
                       [&](const std::string& line) {
                           return testsupport::logMessages(line).at(0).starts_with(prefix);
                       },
                       n)
                   .size() == n;
    }

    FakeHciconfig hciconfig_;
    std::string path_;
    testbus::PrivateBluez bluez_;
    testbus::ForkedChild child_;
};

TEST_F(ProgramOnStandIn, KeepsReadingTheStickWhileBluetoothdIsAwayAndNotifiesTheNewOne) {
    ASSERT_TRUE(child_.send("page\n"));
    ASSERT_TRUE(bluez_.standIn().waitForLine("value "));
    bluez_.stopStandIn();
    ASSERT_TRUE(waitForLogs("bt: bluetoothd went away, waiting for it", 1));
    // The ANT side reads on: every page is still logged, none is notified.
    for (std::size_t n = 2; n <= 4; ++n) {
        ASSERT_TRUE(child_.send("page\n"));
        ASSERT_TRUE(waitForLogs("ant: 12345: power: 200W  cadence: 90 rpm", n));
    }
    ASSERT_TRUE(waitForLogs("bt: waiting for Bluetooth, readings dropped so far: ", 1));
    ASSERT_TRUE(bluez_.startStandIn());
    ASSERT_TRUE(bluez_.standIn().waitForLine("discoverable true"));
    ASSERT_TRUE(waitForLogs("bt: BLE advertising...", 2));
    ASSERT_TRUE(child_.send("page\n"));
    auto value = bluez_.standIn().waitForLine("value ");
    ASSERT_TRUE(value);
    EXPECT_TRUE(testbus::fieldsOf(*value, 2).at(0).starts_with("2000c800")) << *value;
    EXPECT_TRUE(bluez_.standIn().linesStartingWith("stray-value").empty());

    ASSERT_TRUE(child_.send("unplug\n"));
    testbus::ForkedChild::Outcome outcome = child_.wait();
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_TRUE(outcome.err.starts_with("ant: lost the stick: ")) << outcome.err;
    std::vector<std::string> log = testsupport::logMessages(outcome.out);
    // Five pages went in, one before the gap, three during it and one after. Only the first and
    // the last were notified, hence two lines.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.starts_with("bt: watts: "); }),
              2)
        << outcome.out;
}

TEST_F(ProgramOnStandIn, LosingTheSystemBusIsAFatalStopWithAClearText) {
    ASSERT_TRUE(child_.send("page\n"));
    ASSERT_TRUE(bluez_.standIn().waitForLine("value "));
    const auto killed = common::Clock::now();
    // No unplug is sent in this test, so the loss of the bus is the only thing that can end the
    // child.
    bluez_.stopBus();
    // Today's fault never ends: the bound only catches that.
    testbus::ForkedChild::Outcome outcome = child_.waitAtMost(std::chrono::seconds(10));
    const auto took = common::Clock::now() - killed;
    // The time taken is printed and recorded, not asserted, so a slow machine does not fail the
    // test as long as the child ends within the bound above.
    std::printf("stopped %.3f s after the bus went away\n",
                std::chrono::duration<double>(took).count());
    RecordProperty(
        "bus_lost_to_exit_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(outcome.exitCode, 2);
    // Compared as a whole, so any further line on stderr would fail the test too.
    EXPECT_EQ(outcome.err, "dbus: lost the connection to the system bus\n");
}

// One peripheral of the given name for the trainer and the strap: each
// reading on its own characteristic, the strap's from its first page on.
TEST(Program, PassesOnTheStrapBesideTheTrainerUnderTheNameGiven) {
    if (auto missing = testbus::PrivateBluez::missingComponent()) {
        GTEST_SKIP() << *missing;
    }
    FakeHciconfig hciconfig;
    ASSERT_FALSE(hciconfig.dir().empty());
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (hciconfig.dir() + ":" + path).c_str(), 1);
    testbus::PrivateBluez bluez;
    ASSERT_TRUE(bluez.start());

    testbus::ForkedChild child;
    ASSERT_TRUE(child.start([](int inputFd) {
        // The name is a single argument with a space in it, which shows that it reaches the
        // advertisement unsplit. The two options also cover both spellings, with a separate value
        // and with an equals sign.
        runBridgeWithFakeStickAndArgs(inputFd, {"--hr", "any", "--name=Box 2"});
    }));
    ::setenv("PATH", path.c_str(), 1);
    auto advertisement = bluez.standIn().waitForLine("advertisement ");
    ASSERT_TRUE(advertisement);
    // The space on either side pins down the whole field, so a longer name such as "Box 23" would
    // not match.
    EXPECT_NE(advertisement->find(" LocalName=s:Box 2 "), std::string::npos) << *advertisement;
    // 180d is the standard Heart Rate service. The closing bracket means it stands last in the
    // list of services.
    EXPECT_NE(advertisement->find("0000180d-0000-1000-8000-00805f9b34fb]"), std::string::npos)
        << *advertisement;
    ASSERT_TRUE(bluez.standIn().waitForLine("discoverable true"));
    // Comparing the whole list also shows that the alias was set exactly once.
    EXPECT_EQ(bluez.standIn().linesStartingWith("alias "), std::vector<std::string>{"alias Box 2"});
    // Until then a strap's reading goes nowhere: no app can have subscribed yet.
    ASSERT_EQ(child.output()
                  .waitForMatches(
                      [](const std::string& line) {
                          return testsupport::logMessages(line).at(0) == "bt: BLE advertising...";
                      },
                      1)
                  .size(),
              1u);
    // The same beat twice: the second page has nothing new.
    ASSERT_TRUE(child.send("beat1\npage\nbeat2\nbeat2\nbeat3\n"));
    // Five pages give four values, because the repeated beat2 is not notified.
    auto values = bluez.standIn().waitForLines("value ", 4);
    ASSERT_EQ(values.size(), 4u);
    // Cuts off the part of the object path before the service, leaving for example
    // "/service1/char0 008e". Without "/service" in the line substr throws, which also fails the
    // test.
    auto value = [&](std::size_t i) {
        const std::string& v = values.at(i);
        return v.substr(v.find("/service"));
    };
    // Flags 00 and 8e, which is 142 bpm. The strap's first page brings no beat interval.
    EXPECT_EQ(value(0), "/service1/char0 008e");
    EXPECT_TRUE(value(1).starts_with("/service0/char1 2000c800")) << value(1);
    // Flag 10 announces a beat interval, 8e is 142 bpm, and b001 is little-endian 0x01b0, or
    // 432/1024 s. The next value is the same because beat3 follows beat2 at the same distance.
    EXPECT_EQ(value(2), "/service1/char0 108eb001");
    EXPECT_EQ(value(3), "/service1/char0 108eb001");
    ASSERT_TRUE(child.send("unplug\n"));
    testbus::ForkedChild::Outcome outcome = child.wait();
    EXPECT_EQ(outcome.exitCode, 2);
    std::vector<std::string> log = testsupport::logMessages(outcome.out);
    std::vector<std::string> strapLines;
    for (const std::string& line : log) {
        // Leaves out the trainer's lines, whose place between the strap's lines is not the point
        // here.
        if (line.find("heart") != std::string::npos) {
            strapLines.push_back(line);
        }
    }
    // Four pages of the strap give four "ant:" readings but three "bt:" ones: the repeated beat2
    // is logged as heard and not passed on. The interval shown is 432/1024 = 0.421875 s, rounded
    // to 0.422s.
    EXPECT_EQ(strapLines,
              (std::vector<std::string>{
                  "ant: heart-rate strap: any", "ant: following heart-rate strap 48879",
                  "ant: 48879: heart rate: 142 bpm", "bt: heart rate: 142 bpm",
                  "ant: 48879: heart rate: 142 bpm", "bt: heart rate: 142 bpm  rr: 0.422s",
                  "ant: 48879: heart rate: 142 bpm", "ant: 48879: heart rate: 142 bpm",
                  "bt: heart rate: 142 bpm  rr: 0.422s"}))
        << outcome.out;
}

// The adapter named is the one asked for, and the hint names it.
TEST(Program, ServesOnTheAdapterGivenAndSaysSoWhenBluetoothdHasNone) {
    if (auto missing = testbus::PrivateBluez::missingComponent()) {
        GTEST_SKIP() << *missing;
    }
    FakeHciconfig hciconfig;
    ASSERT_FALSE(hciconfig.dir().empty());
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (hciconfig.dir() + ":" + path).c_str(), 1);
    testbus::PrivateBluez bluez;  // serves hci0 alone
    ASSERT_TRUE(bluez.start());
    testbus::ForkedChild child;
    ASSERT_TRUE(child.start([](int inputFd) {
        runBridgeWithFakeStickAndArgs(inputFd, {"--adapter", "hci1"});
    }));
    ::setenv("PATH", path.c_str(), 1);
    // No command is sent: the child has to end by itself once it finds that the adapter does not
    // exist.
    testbus::ForkedChild::Outcome outcome = child.wait();
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.err,
              "bluetooth: adapter /org/bluez/hci1 does not exist\n"
              "hint: bluetoothd has no adapter hci1: check bluetoothctl list, hciconfig -a and "
              "rfkill list\n");
    // The address of hci0 was not read either, so the program did not fall back to the adapter
    // that is there.
    EXPECT_TRUE(bluez.standIn().linesStartingWith("address-read").empty());
}

// Plays the service manager with a socket of its own and checks the order of messages: status
// texts at most, then READY, then readings and pings, and at the end the reason for stopping.
TEST(Program, TellsTheServiceManagerReadyThenStatusAndPingsThenWhyItStopped) {
    if (auto missing = testbus::PrivateBluez::missingComponent()) {
        GTEST_SKIP() << *missing;
    }
    FakeHciconfig hciconfig;
    ASSERT_FALSE(hciconfig.dir().empty());
    testsupport::NotifySocket manager;
    ASSERT_FALSE(manager.path().empty());
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (hciconfig.dir() + ":" + path).c_str(), 1);
    testbus::PrivateBluez bluez;
    ASSERT_TRUE(bluez.start());
    // Set after the bus has started: dbus-daemon would say READY=1 itself.
    ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "400000", 1);  // a tick every 100 ms

    testbus::ForkedChild child;
    // The child has its own copy of the environment from here on, so the variables can be taken
    // back at once and do not leak into later tests.
    ASSERT_TRUE(child.start(runBridgeWithFakeStick));
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    // The inner lambda holds its own copy of the prefix, because it is used after starts has
    // returned and its parameter is gone.
    auto starts = [](std::string prefix) {
        return [prefix](const std::string& m) { return m.starts_with(prefix); };
    };
    // waitFor yields the index of the matching message, wrapped so that "none" differs from index
    // 0. READY may well be the very first message, and the check below still holds.
    auto ready = manager.waitFor(starts("READY=1"));
    ASSERT_TRUE(ready);
    EXPECT_EQ(manager.messages()[*ready], "READY=1\nSTATUS=no power sensor heard yet; advertising");
    ASSERT_TRUE(bluez.standIn().waitForLine("advertisement-registered"));
    ASSERT_TRUE(child.send("page\n"));
    auto reading = manager.waitFor(starts("STATUS=trainer 12345: 200 W, 90 rpm; advertising"));
    ASSERT_TRUE(reading) << ::testing::PrintToString(manager.messages());
    // Searches from the reading onwards, so a ping sent before it does not count: the pings have
    // to go on while readings come in.
    auto ping = manager.waitFor(starts("WATCHDOG=1"), *reading);
    ASSERT_TRUE(ping);
    ASSERT_TRUE(child.send("unplug\n"));
    auto stopping = manager.waitFor(starts("STOPPING=1\nSTATUS=stopping: ant: lost the stick: "));
    EXPECT_TRUE(stopping) << ::testing::PrintToString(manager.messages());
    testbus::ForkedChild::Outcome outcome = child.wait();
    EXPECT_EQ(outcome.exitCode, 2) << outcome.err;

    // READY comes first: nothing but status texts before it, and no ping.
    for (std::size_t i = 0; i < *ready; ++i) {
        EXPECT_TRUE(manager.messages()[i].starts_with("STATUS=")) << manager.messages()[i];
    }
    EXPECT_LT(*ready, *reading);
}

// Started before bluetoothd: the service is up (READY, pings) while the
// bridge reads the stick and waits, and it serves once bluetoothd is there;
// its status says what it waits for.
TEST(Program, StartedBeforeBluetoothdIsReadyWaitsAndPingsThenServesIt) {
    if (auto missing = testbus::PrivateBluez::missingComponent()) {
        GTEST_SKIP() << *missing;
    }
    FakeHciconfig hciconfig;
    ASSERT_FALSE(hciconfig.dir().empty());
    testsupport::NotifySocket manager;
    ASSERT_FALSE(manager.path().empty());
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (hciconfig.dir() + ":" + path).c_str(), 1);
    testbus::PrivateBluez bluez;
    ASSERT_TRUE(bluez.startBus());
    ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "400000", 1);

    testbus::ForkedChild child;
    ASSERT_TRUE(child.start(runBridgeWithFakeStick));
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    // Compares the whole message, unlike a prefix test, because the end of the status text says
    // what the program is waiting for.
    auto is = [](std::string text) { return [text](const std::string& m) { return m == text; }; };
    auto ready =
        manager.waitFor(is("READY=1\nSTATUS=no power sensor heard yet; waiting for bluetoothd"));
    ASSERT_TRUE(ready) << ::testing::PrintToString(manager.messages());
    ASSERT_TRUE(manager.waitFor(is("WATCHDOG=1"), *ready));
    ASSERT_TRUE(child.send("page\n"));
    // The reading shows in the status although it cannot be notified. It is the one page that the
    // log later counts as dropped.
    auto reading =
        manager.waitFor(is("STATUS=trainer 12345: 200 W, 90 rpm; waiting for bluetoothd"), *ready);
    ASSERT_TRUE(reading) << ::testing::PrintToString(manager.messages());

    ASSERT_TRUE(bluez.startStandIn());
    ASSERT_TRUE(bluez.standIn().waitForLine("discoverable true"));
    // The 200 W reading is still in the status after the change to advertising, so the state of
    // the Bluetooth side changes without wiping the last reading.
    ASSERT_TRUE(manager.waitFor(is("STATUS=trainer 12345: 200 W, 90 rpm; advertising"), *reading));
    // A different power from the earlier page, so the value below can only come from this one and
    // not from the reading dropped during the wait.
    ASSERT_TRUE(child.send("page300\n"));
    auto value = bluez.standIn().waitForLine("value ");
    ASSERT_TRUE(value);
    // 2c01 is little-endian 0x012c, or 300 W.
    EXPECT_TRUE(testbus::fieldsOf(*value, 2).at(0).starts_with("20002c01")) << *value;

    // The status names what it waits for: here the adapter, not bluetoothd.
    ASSERT_TRUE(bluez.standIn().send("power off\n"));
    auto off = manager.waitFor(
        is("STATUS=trainer 12345: 300 W, 90 rpm; waiting for hci0 to be powered on"), *reading);
    ASSERT_TRUE(off) << ::testing::PrintToString(manager.messages());
    ASSERT_TRUE(bluez.standIn().send("power on\n"));
    // Searches from the power-off message onwards: the same text may have been sent after the 300
    // W page, before the adapter went off, and must not be taken for the recovery.
    ASSERT_TRUE(manager.waitFor(is("STATUS=trainer 12345: 300 W, 90 rpm; advertising"), *off));
    ASSERT_TRUE(child.send("unplug\n"));
    testbus::ForkedChild::Outcome outcome = child.wait();
    EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
    EXPECT_TRUE(outcome.err.starts_with("ant: lost the stick: ")) << outcome.err;

    // READY goes out once for the whole run; coming back after a wait changes only the status
    // text.
    EXPECT_EQ(std::count_if(manager.messages().begin(), manager.messages().end(),
                            [](const std::string& m) { return m.starts_with("READY=1"); }),
              1);
    std::vector<std::string> log = testsupport::logMessages(outcome.out);
    std::vector<std::string> bt;
    for (const std::string& line : log) {
        // The watts lines are left out, so what remains is the sequence of states on the Bluetooth
        // side.
        if (line.starts_with("bt: ") && !line.starts_with("bt: watts: ")) {
            bt.push_back(line);
        }
    }
    // Compared as a whole, so a state logged twice or out of order fails. The dropped count is 1
    // because a single page was sent while bluetoothd was missing.
    EXPECT_EQ(bt,
              (std::vector<std::string>{
                  "bt: waiting for bluetoothd",
                  "bt: waiting for Bluetooth, readings dropped so far: 1", "bt: BLE advertising...",
                  "bt: adapter hci0 powered off, waiting for it to be powered on",
                  "bt: BLE advertising..."}))
        << outcome.out;
}

// Shows that a blocked standard output holds up neither the notifications nor the fatal stop.
TEST(Program, KeepsNotifyingWhileNobodyReadsItsLogAndStillStopsOnAnUnplug) {
    if (auto missing = testbus::PrivateBluez::missingComponent()) {
        GTEST_SKIP() << *missing;
    }
    FakeHciconfig hciconfig;
    ASSERT_FALSE(hciconfig.dir().empty());
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (hciconfig.dir() + ":" + path).c_str(), 1);
    testbus::PrivateBluez bluez;
    ASSERT_TRUE(bluez.start());

    testbus::ForkedChild child;
    ASSERT_TRUE(child.start([](int inputFd) {
        // A bridge | less left alone: the pipe is open, and nobody reads it.
        int unread[2];
        // The read end stays open in the child on purpose: with no reader left, a write would
        // raise SIGPIPE instead of filling the pipe. Should pipe fail, code 99 stands out from the
        // 2 expected below.
        if (::pipe(unread) != 0) {
            ::_exit(99);
        }
        ::dup2(unread[1], STDOUT_FILENO);
        ::close(unread[1]);
        runBridgeWithFakeStick(inputFd);
    }));
    ASSERT_TRUE(bluez.standIn().waitForLine("advertisement-registered"));
    // Some 2000 pages make far more log than the pipe and the log's buffer hold.
    std::string pages;
    for (int i = 0; i < 2000; ++i) {
        pages += "page\n";
    }
    ASSERT_TRUE(child.send(pages));
    // Readings of 300 W until one is notified: a page that finds the notifier
    // busy is dropped, as designed.
    auto notified300 = [&] {
        // Looks through all the values so far, because the 300 W one may be followed by others or
        // come after many of 200 W.
        for (const std::string& value : bluez.standIn().linesStartingWith("value ")) {
            if (testbus::fieldsOf(value, 2).at(0).starts_with("20002c01")) {
                return true;
            }
        }
        return false;
    };
    // Bounds the retries, so a program stuck on its full log fails the test instead of hanging it.
    auto deadline = common::Clock::now() + std::chrono::seconds(30);
    while (!notified300() && common::Clock::now() < deadline) {
        ASSERT_TRUE(child.send("page300\n"));
        // Waits for one value more than there are now, for a second at most. The result is ignored
        // since the loop condition looks for 300 W itself; a page that was dropped just leads to
        // another round.
        std::size_t seen = bluez.standIn().linesStartingWith("value ").size();
        (void)bluez.standIn().waitForLines("value ", seen + 1, std::chrono::seconds(1));
    }
    // Asked again after the loop, which also ends when the deadline passes.
    EXPECT_TRUE(notified300()) << "no notification after the log filled up";

    auto unplugged = common::Clock::now();
    ASSERT_TRUE(child.send("unplug\n"));
    testbus::ForkedChild::Outcome outcome = child.wait();
    // A figure for the record; the limit is ForkedChild's, not a timed assertion.
    RecordProperty("unplug_to_exit_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        common::Clock::now() - unplugged)
                                        .count()));
    ::setenv("PATH", path.c_str(), 1);
    // Only the exit code and stderr can be checked here, as the child's log went into the unread
    // pipe.
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_TRUE(outcome.err.starts_with("ant: lost the stick: ")) << outcome.err;
}

}  // namespace
}  // namespace program
