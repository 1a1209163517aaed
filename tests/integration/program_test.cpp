#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bridge/root_command.h"
#include "bridge/trainer_listener.h"
#include "private_bluez.h"
#include "support/ant_frames.h"
#include "support/child_process.h"
#include "support/notify_socket.h"
#include "support/scripted_stick.h"

namespace bridge {
namespace {

constexpr std::uint32_t trainer = 0x3039;

// A directory with an hciconfig that succeeds without touching any controller.
class FakeHciconfig {
  public:
    FakeHciconfig() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bridge-hci-XXXXXX";
        if (::mkdtemp(pattern.data())) {
            dir_ = pattern;
            std::ofstream(dir_ + "/hciconfig") << "#!/bin/sh\nexit 0\n";
            ::chmod((dir_ + "/hciconfig").c_str(), 0755);
        }
    }
    ~FakeHciconfig() {
        if (!dir_.empty()) {
            ::unlink((dir_ + "/hciconfig").c_str());
            ::rmdir(dir_.c_str());
        }
    }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
};

// The whole program on a scripted stick. Commands on inputFd: "page" makes the
// stick hear one power page of the trainer (200 W), "page300" one of 300 W,
// "unplug" pulls the stick.
void runBridgeWithScriptedStick(int inputFd) {
    auto stick = std::make_shared<testsupport::ScriptedStick>();
    testsupport::scriptScanMode(*stick);
    std::thread commands([stick, inputFd] {
        std::FILE* in = ::fdopen(inputFd, "r");
        char word[16];
        while (in && std::fscanf(in, "%15s", word) == 1) {
            if (std::strcmp(word, "page") == 0) {
                stick->play(
                    testsupport::StickItem::message(testsupport::powerPage(trainer, 200, 90)));
            } else if (std::strcmp(word, "page300") == 0) {
                stick->play(
                    testsupport::StickItem::message(testsupport::powerPage(trainer, 300, 90)));
            } else if (std::strcmp(word, "unplug") == 0) {
                stick->play(testsupport::StickItem::failure(
                    common::Error("no such device", common::Error::Kind::DeviceGone)));
            }
        }
    });
    commands.detach();  // the process ends through a stop of the program's own
    BridgeSides sides;
    sides.listenForTrainer = [stick](std::uint16_t vendor, std::uint16_t product,
                                     std::uint32_t device, std::shared_ptr<EventQueue> events) {
        listenForTrainer(
            [stick](std::uint16_t, std::uint16_t) {
                return common::Result<std::shared_ptr<common::Stream>>(stick);
            },
            vendor, product, device, std::move(events));
    };
    char name[] = "bridge";
    char* argv[] = {name, nullptr};
    runRootCommand(1, argv, sides);
}

TEST(Program, AdvertisesNotifiesAndStillExitsWith2OnAFatalStopOfTheAntSide) {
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
    ASSERT_TRUE(child.start(runBridgeWithScriptedStick));
    ASSERT_TRUE(bluez.standIn().waitForLine("advertisement-registered"));
    ASSERT_TRUE(bluez.standIn().waitForLine("discoverable true"));
    // Once the second value is out, the first event's line is in the log.
    ASSERT_TRUE(child.send("page\n"));
    ASSERT_TRUE(bluez.standIn().waitForLine("value "));
    ASSERT_TRUE(child.send("page\n"));
    auto values = bluez.standIn().waitForLines("value ", 2);
    ASSERT_EQ(values.size(), 2u);
    for (const std::string& value : values) {
        EXPECT_TRUE(testbus::fieldsOf(value, 2).at(0).starts_with("2000c800")) << value;
    }
    ASSERT_TRUE(child.send("unplug\n"));
    testbus::ForkedChild::Outcome outcome = child.wait();
    ::setenv("PATH", path.c_str(), 1);

    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_TRUE(outcome.err.starts_with("ant: lost the stick: ")) << outcome.err;
    std::vector<std::string> log = testsupport::logMessages(outcome.out);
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
    EXPECT_GT(at("bt: watts: 200  rpm: 90  completedRevs: "), at("bt: BLE advertising..."))
        << outcome.out;
}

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
    ASSERT_TRUE(child.start(runBridgeWithScriptedStick));
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    auto starts = [](std::string prefix) {
        return [prefix](const std::string& m) { return m.starts_with(prefix); };
    };
    auto ready = manager.waitFor(starts("READY=1"));
    ASSERT_TRUE(ready);
    EXPECT_EQ(manager.messages()[*ready], "READY=1\nSTATUS=no power sensor heard yet; advertising");
    ASSERT_TRUE(bluez.standIn().waitForLine("advertisement-registered"));
    ASSERT_TRUE(child.send("page\n"));
    auto reading = manager.waitFor(starts("STATUS=trainer 12345: 200 W, 90 rpm; advertising"));
    ASSERT_TRUE(reading) << ::testing::PrintToString(manager.messages());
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
        if (::pipe(unread) != 0) {
            ::_exit(99);
        }
        ::dup2(unread[1], STDOUT_FILENO);
        ::close(unread[1]);
        runBridgeWithScriptedStick(inputFd);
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
        for (const std::string& value : bluez.standIn().linesStartingWith("value ")) {
            if (testbus::fieldsOf(value, 2).at(0).starts_with("20002c01")) {
                return true;
            }
        }
        return false;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!notified300() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(child.send("page300\n"));
        std::size_t seen = bluez.standIn().linesStartingWith("value ").size();
        (void)bluez.standIn().waitForLines("value ", seen + 1, std::chrono::seconds(1));
    }
    EXPECT_TRUE(notified300()) << "no notification after the log filled up";

    auto unplugged = std::chrono::steady_clock::now();
    ASSERT_TRUE(child.send("unplug\n"));
    testbus::ForkedChild::Outcome outcome = child.wait();
    // A figure for the record; the limit is ForkedChild's, not a timed assertion.
    RecordProperty("unplug_to_exit_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - unplugged)
                                        .count()));
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_TRUE(outcome.err.starts_with("ant: lost the stick: ")) << outcome.err;
}

}  // namespace
}  // namespace bridge
