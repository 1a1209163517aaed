#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/usb/driver.h"
#include "fake_libusb.h"
#include "loop/condition.h"
#include "loop/loop.h"

namespace {

using namespace std::chrono_literals;
using usbtest::FakeLibusb;
using Bytes = std::vector<std::uint8_t>;

const Bytes kMessage = {0xA4, 0x01, 0x4A, 0x00, 0xEF};

// An opened stick, with libusb's timeouts on its own descriptors (1) or left
// to the caller's timer (0).
class UsbEvents : public testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        fake_->handlesTimeouts = GetParam();
        auto opened = usb::GetDevice(fake_, 0x0fcf, 0x1008);
        ASSERT_TRUE(opened) << opened.error().text();
        driver_ = *opened;
    }
    void TearDown() override {
        driver_.Close();
        EXPECT_EQ(fake_->leftovers(), std::vector<std::string>{});
    }

    std::shared_ptr<FakeLibusb> fake_ = std::make_shared<FakeLibusb>();
    usb::Driver driver_;
};

TEST_P(UsbEvents, IdleCostsNoEventHandling) {
    // Transfers with time limits that end in time: nothing of them may stay armed.
    fake_->respond({{7}});
    std::uint8_t b = 0;
    ASSERT_EQ(driver_.ReadWithin({&b, 1}, 100ms).count, 1u);
    ASSERT_EQ(driver_.WriteWithin(kMessage, 100ms).count, kMessage.size());
    const std::size_t before = fake_->eventCalls();
    std::this_thread::sleep_for(300ms);  // a window beyond every time limit given
    EXPECT_EQ(fake_->eventCalls() - before, 0u);
}

TEST_P(UsbEvents, ReadWithinEndsAtItsTimeLimit) {
    std::array<std::uint8_t, 1> buf{};
    auto read = std::async(std::launch::async, [&] { return driver_.ReadWithin(buf, 50ms); });
    if (read.wait_for(5s) != std::future_status::ready) {
        driver_.Close();  // ends the read, so the test fails instead of hanging
        FAIL() << "the time limit never ended the read";
    }
    auto r = read.get();
    EXPECT_EQ(r.count, 0u);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "transfer timed out");
    EXPECT_EQ(r.error->kind(), common::Error::Kind::TimedOut);
    // A later read still works.
    fake_->respond({{9}});
    EXPECT_EQ(driver_.ReadWithin(buf, 1000ms).count, 1u);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, UsbEvents, testing::Values(1, 0), [](const auto& row) {
    return std::string(row.param != 0 ? "OnLibusbDescriptors" : "OnTheLoopTimer");
});

// The program's way: the stick opened and used by fibers of a loop that the
// test thread runs; waits must give the thread back, or the other fiber and
// the event handling never run.
class UsbOnALoop : public testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(loop_, nullptr); }

    // Opens the stick in a fiber, then runs body there; false when it could not be opened.
    void runOpened(std::function<void()> body) {
        ASSERT_TRUE(loop_->spawn([this, body = std::move(body)] {
            auto opened = usb::GetDevice(fake_, 0x0fcf, 0x1008);
            if (!opened) {
                ADD_FAILURE() << opened.error().text();
                loop_->stop();
                return;
            }
            driver_ = *opened;
            body();
        }));
        EXPECT_EQ(loop_->run(), 0);
    }

    void finishOne() {
        if (++finished_ == 2) {
            loop_->stop();
        }
    }

    std::shared_ptr<FakeLibusb> fake_ = std::make_shared<FakeLibusb>();
    std::shared_ptr<loop::Loop> loop_ = loop::Loop::create();
    usb::Driver driver_;
    int finished_ = 0;
};

TEST_F(UsbOnALoop, TwoFibersReadAndWriteWithoutHoldingEachOtherUp) {
    std::vector<int> got;
    int written = 0;
    runOpened([&] {
        // Each read waits until the writer, on the same thread, has the stick answer it.
        ASSERT_TRUE(loop_->spawn([&] {
            for (int i = 0; i < 20; ++i) {
                std::uint8_t b = 0;
                auto r = driver_.Read({&b, 1});
                if (r.count != 1) {
                    ADD_FAILURE() << "read " << i << ": "
                                  << (r.error ? r.error->text() : std::string("nothing"));
                    break;
                }
                got.push_back(b);
            }
            finishOne();
        }));
        ASSERT_TRUE(loop_->spawn([&] {
            for (int i = 0; i < 20; ++i) {
                if (driver_.Write(kMessage).count != kMessage.size()) {
                    ADD_FAILURE() << "write " << i;
                    break;
                }
                ++written;
                fake_->respond({{static_cast<std::uint8_t>(i)}});
            }
            finishOne();
        }));
    });
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) {
        expected[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(written, 20);
    // Served by the loop it was opened on, not by a thread of its own.
    EXPECT_EQ(fake_->handlerThread(), std::this_thread::get_id());
    // Left open as the loop ends: letting go of it afterwards must not wait for the loop.
    driver_ = usb::Driver();
    EXPECT_EQ(fake_->leftovers(), std::vector<std::string>{});
}

TEST_F(UsbOnALoop, CloseInAFiberEndsAReadWaitingInAnother) {
    common::IoResult read;
    runOpened([&] {
        ASSERT_TRUE(loop_->spawn([&] {
            std::uint8_t b = 0;
            read = driver_.Read({&b, 1});
            finishOne();
        }));
        ASSERT_TRUE(loop_->spawn([&] {
            while (!fake_->hasPendingIn()) {
                loop::sleepFor(1ms);
            }
            driver_.Close();
            finishOne();
        }));
    });
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->text(), "transfer was cancelled");
    auto calls = fake_->calls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 5, calls.end()),
              (std::vector<std::string>{"cancel", "release_interface 0", "close 0",
                                        "clear_pollfd_notifiers", "exit"}));
    EXPECT_EQ(fake_->leftovers(), std::vector<std::string>{});
}

// A libusb call that waits for a control request on the stick, held by the
// fake until a job posted to the loop lets it go: the job runs only if the
// loop goes on serving while the call is under way.
struct SlowCall {
    const char* name;
    usbtest::FakeDevice device;
    std::string call;
    bool stallARead = false;  // the call is the clearing of the halt after it
};

void PrintTo(const SlowCall& c, std::ostream* os) {
    *os << c.name;
}

class SlowCallOnALoop : public UsbOnALoop, public testing::WithParamInterface<SlowCall> {};

TEST_P(SlowCallOnALoop, LoopServesItsOtherWorkWhileTheCallIsUnderWay) {
    const SlowCall& c = GetParam();
    fake_ = std::make_shared<FakeLibusb>(std::vector<usbtest::FakeDevice>{c.device});
    std::string seen;  // the call under way as the posted job ran
    fake_->holdCall(c.call, [this, &seen] {
        ASSERT_TRUE(loop_->post([this, &seen] {
            seen = fake_->callInProgress();
            fake_->releaseHeldCall();
        }));
    });
    common::IoResult read;
    runOpened([&] {
        if (c.stallARead) {
            fake_->respond({{}, LIBUSB_TRANSFER_STALL});
            std::uint8_t b = 0;
            read = driver_.Read({&b, 1});
        }
        driver_.Close();
        loop_->stop();
    });
    EXPECT_EQ(seen, c.call);
    if (c.stallARead) {
        ASSERT_TRUE(read.error);
        EXPECT_EQ(read.error->text(),
                  "halt condition detected (endpoint stalled) or control request not supported");
    }
    EXPECT_EQ(fake_->leftovers(), std::vector<std::string>{});
}

usbtest::FakeDevice withActiveConfigChanged() {
    usbtest::FakeDevice d;
    d.activeConfigAgain = 2;
    return d;
}

usbtest::FakeDevice withTwoAlternateSettings() {
    usbtest::FakeDevice d;
    d.configs = {usbtest::FakeConfig{
        1, {{usbtest::FakeAltSetting{0, 0, {{0x01}, {0x81}}}, usbtest::FakeAltSetting{0, 1, {}}}}}};
    return d;
}

INSTANTIATE_TEST_SUITE_P(Calls, SlowCallOnALoop,
                         testing::Values(SlowCall{"ClearHaltAfterAStall", usbtest::FakeDevice{},
                                                  "clear_halt 0x81", true},
                                         SlowCall{"SetConfigurationAtOpen",
                                                  withActiveConfigChanged(), "set_configuration 1"},
                                         SlowCall{"SetAlternateSettingAtOpen",
                                                  withTwoAlternateSettings(),
                                                  "set_interface_alt_setting 0 0"}),
                         [](const auto& row) { return std::string(row.param.name); });

// A transfer the other way while an endpoint's halt is being cleared: it
// waits for the clear, since the kernel holds the stick for it.
struct OtherWay {
    const char* name;
    const char* held;
    bool readStalls;  // else the write stalls, and the other way is a read
};

void PrintTo(const OtherWay& c, std::ostream* os) {
    *os << c.name;
}

class WhileAHaltIsCleared : public UsbOnALoop, public testing::WithParamInterface<OtherWay> {};

TEST_P(WhileAHaltIsCleared, TheOtherWayWaitsAndGoesOnAfter) {
    const OtherWay& c = GetParam();
    common::IoResult stalled;
    common::IoResult other;
    std::uint8_t got = 0;
    if (c.readStalls) {
        fake_->respond({{}, LIBUSB_TRANSFER_STALL});
    } else {
        fake_->endNextOut(LIBUSB_TRANSFER_STALL);
    }
    fake_->holdCall(c.held, [&] {
        ASSERT_TRUE(loop_->post([&] {
            if (!c.readStalls) {
                fake_->respond({{7}});
            }
            ASSERT_TRUE(loop_->spawn([&] {
                // Let go once this fiber waits.
                ASSERT_TRUE(loop_->post([&] { fake_->releaseHeldCall(); }));
                other = c.readStalls ? driver_.Write(kMessage) : driver_.Read({&got, 1});
                finishOne();
            }));
        }));
    });
    runOpened([&] {
        stalled = c.readStalls ? driver_.Read({&got, 1}) : driver_.Write(kMessage);
        finishOne();
    });
    ASSERT_TRUE(stalled.error);
    EXPECT_EQ(stalled.error->text(),
              "halt condition detected (endpoint stalled) or control request not supported");
    EXPECT_EQ(other.count, c.readStalls ? kMessage.size() : 1u);
    EXPECT_FALSE(other.error);
    driver_.Close();
    // Nothing was handled or submitted while the halt was being cleared.
    EXPECT_EQ(fake_->leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WhileAHaltIsCleared,
    testing::Values(OtherWay{"WriteWaitsForTheClearOfARead", "clear_halt 0x81", true},
                    OtherWay{"ReadWaitsForTheClearOfAWrite", "clear_halt 0x01", false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(UsbOnALoop, CloseWaitsForAHaltClearUnderWayAndLosesNothing) {
    common::IoResult read;
    common::IoResult stalled;
    std::uint8_t got = 0;
    int running = 3;
    auto done = [&] {
        if (--running == 0) {
            loop_->stop();
        }
    };
    fake_->endNextOut(LIBUSB_TRANSFER_STALL);
    fake_->holdCall("clear_halt 0x01", [&] {
        ASSERT_TRUE(loop_->post([&] {
            // The waiting read's answer comes in, then the stick is closed.
            fake_->respond({{7}});
            ASSERT_TRUE(loop_->spawn([&] {
                ASSERT_TRUE(loop_->post([&] { fake_->releaseHeldCall(); }));
                driver_.Close();
                done();
            }));
        }));
    });
    runOpened([&] {
        // Fibers start in the order spawned: the read is waiting before the write goes.
        ASSERT_TRUE(loop_->spawn([&] {
            read = driver_.Read({&got, 1});
            done();
        }));
        ASSERT_TRUE(loop_->spawn([&] {
            stalled = driver_.Write(kMessage);
            done();
        }));
    });
    ASSERT_TRUE(stalled.error);
    EXPECT_EQ(stalled.error->text(),
              "halt condition detected (endpoint stalled) or control request not supported");
    EXPECT_EQ(read.count, 1u);
    EXPECT_FALSE(read.error);
    EXPECT_EQ(got, 7);
    // Nothing was handled, cancelled, released or closed while the halt was being cleared.
    EXPECT_EQ(fake_->leftovers(), std::vector<std::string>{});
}

}  // namespace
