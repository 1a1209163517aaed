/*
 * Checks how long usb::ReadRecovery pauses after failed reads and when it gives up. failed()
 * returns either the next pause or the final error, and takes the time as an argument, so the
 * tests move time by hand and never sleep. bytesArrived() starts both the pauses and the no-data
 * time afresh.
 */
#include "driver/usb/read_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
using Kind = common::Error::Kind;

const common::Error ioError("transfer failed");
const common::Error gone("device was disconnected", Kind::DeviceGone);
const common::Error stall(
    "halt condition detected (endpoint stalled) or control request not supported");

TEST(ReadRecovery, PausesDoubleOverConsecutiveFailuresOnlyAndNothingMoreComesFromAGoneStick) {
    usb::ReadRecovery recovery;
    // Time stands still, so the no-data limit cannot interfere with the pauses.
    const common::Clock::time_point t{};
    std::vector<ms> pauses;
    auto fail = [&](const common::Error& e) {
        auto pause = recovery.failed(t, e);
        if (pause) {
            pauses.push_back(*pause);
        }
        return pause;
    };
    // Seven doublings from 10 to 640 ms, then 1000 twice, because 1280 is capped.
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(fail(ioError));
    }
    recovery.bytesArrived();  // bytes arrive: the stick works again
    ASSERT_TRUE(fail(ioError));
    ASSERT_TRUE(fail(ioError));
    recovery.bytesArrived();
    ASSERT_TRUE(fail(ioError));
    auto end = fail(gone);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "device was disconnected");
    EXPECT_EQ(end.error().kind(), Kind::DeviceGone);
    EXPECT_FALSE(fail(common::Error("usb: device is closed", Kind::EndOfStream)));
    EXPECT_EQ(pauses, (std::vector<ms>{ms(10), ms(20), ms(40), ms(80), ms(160), ms(320), ms(640),
                                       ms(1000), ms(1000), ms(10), ms(20), ms(10)}));
}

TEST(ReadRecovery, ReadsFailingWithNoDataForTheLimitEndItNamingTheLastError) {
    usb::ReadRecovery recovery;
    common::Clock::time_point t{};  // moves only by the pauses taken
    std::size_t pauses = 0;
    for (int i = 0; i < 100; ++i) {
        // The 37th failure is the first ioError and also the one that ends it, so the text proves
        // that the last error is named.
        auto pause = recovery.failed(t, i < 36 ? stall : ioError);
        if (!pause) {
            EXPECT_EQ(pause.error().text(), "no data from the stick for 30s: transfer failed");
            EXPECT_EQ(pause.error().kind(), Kind::TimedOut);
            break;
        }
        t += *pause;
        ++pauses;
    }
    // 10 ms doubling to 1 s: 30 s are spent after 7 + 29 pauses, and the
    // failure after them ends it.
    EXPECT_EQ(pauses, 36u);
    // 1270 ms for the first seven pauses plus 29 times 1000.
    EXPECT_EQ(t - common::Clock::time_point{}, 30270ms);
}

TEST(ReadRecovery, BytesBetweenFailuresStartTheNoDataTimeAgain) {
    usb::ReadRecovery recovery;
    common::Clock::time_point t{};
    // One run takes 1270 + 23 * 1000 = 24270 ms, so a second would pass 30 s without the reset.
    for (int run = 0; run < 3; ++run) {
        for (int i = 0; i < 30; ++i) {  // 8.3 s and more: short of the limit
            auto pause = recovery.failed(t, stall);
            ASSERT_TRUE(pause) << "run " << run << ", failure " << i;
            t += *pause;
        }
        recovery.bytesArrived();
    }
}

TEST(ReadRecovery, PausesGivenByTheCaller) {
    // First pause and cap: the third stays at 2 ms instead of 4.
    usb::ReadRecovery recovery(1ms, 2ms);
    const common::Clock::time_point t{};
    EXPECT_EQ(*recovery.failed(t, ioError), 1ms);
    EXPECT_EQ(*recovery.failed(t, ioError), 2ms);
    EXPECT_EQ(*recovery.failed(t, ioError), 2ms);
}

}  // namespace
