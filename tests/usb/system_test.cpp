#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "driver/usb/transport.h"
#include "support/run_program.h"
#include "usb/transport_fixture.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> threadIds() {
    std::set<std::string> ids;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        ids.insert(entry.path().filename().string());
    }
    return ids;
}

// True once every thread is one of before. A joined thread leaves /proc a
// moment after the join returns.
bool onlyThreadsOf(const std::set<std::string>& before) {
    auto deadline = common::Clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto now = threadIds();
        if (std::includes(before.begin(), before.end(), now.begin(), now.end())) {
            return true;
        }
        if (common::Clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
}

bool isUsbOpenError(const std::string& text) {
    return text == "device not found" || text.rfind("libusb: ", 0) == 0;
}

TEST(SystemLibusb, OpeningAMissingStickFailsCleanly) {
    // A sanitizer starts a thread of its own with the first thread made.
    std::thread([] {}).join();
    const auto before = threadIds();
    auto loop = usbtest::newLoop();
    auto driver = usb::Transport::GetDevice(loop.get(), usb::systemLibusb(), 0x0fcf, 0x1008);
    if (driver) {
        (*driver)->close();
        GTEST_SKIP() << "an ANT stick is attached to this machine";
    }
    EXPECT_TRUE(isUsbOpenError(driver.error().text())) << driver.error().text();
    // libusb's own thread is gone again (and, under ASan, nothing leaked).
    EXPECT_TRUE(onlyThreadsOf(before)) << threadIds().size() << " threads";
}

TEST(SystemLibusb, BridgeWithoutAStickStopsWithStatusTwo) {
    char dirTemplate[] = "/tmp/usb_system_test.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const fs::path dir = dirTemplate;
    {
        std::ofstream script(dir / "hciconfig");
        script << "#!/bin/sh\nexit 0\n";
    }
    fs::permissions(dir / "hciconfig", fs::perms::owner_all);
    const char* path = getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    std::vector<std::string> env = {
        "PATH=" + dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(),
        "HOME=" + dir.string(),
    };
    if (const char* asan = getenv("ASAN_OPTIONS")) {  // NOLINT(concurrency-mt-unsafe)
        env.push_back(std::string("ASAN_OPTIONS=") + asan);
    }

    testprogram::Outcome out =
        testprogram::run(BRIDGE_BINARY, {}, env, "", std::chrono::seconds(60));
    fs::remove_all(dir);

    ASSERT_FALSE(out.timedOut) << "still running after 60 s; stderr so far:\n" << out.err;
    ASSERT_EQ(out.signal, 0) << "ended by signal " << out.signal << "\n" << out.err;
    EXPECT_EQ(out.exitCode, 2) << out.err;
    // The Bluetooth side may stop first with its own text; a USB text, when
    // it is the one, is a whole line.
    if (out.err.find("device not found") == std::string::npos &&
        out.err.find("libusb: ") == std::string::npos) {
        std::cout << "stopped by another side: " << out.err;
    } else {
        EXPECT_TRUE(out.err.find("device not found\n") != std::string::npos ||
                    out.err.find("]\n") != std::string::npos)
            << out.err;
        // The system's device list names what is there.
        if (out.err.find("device not found\n") != std::string::npos) {
            EXPECT_NE(out.err.find("device not found\nhint: looked for USB device 0fcf:1008; "),
                      std::string::npos)
                << out.err;
        }
    }
}

}  // namespace
