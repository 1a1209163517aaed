// The loop's deadline: fires once per arm, moves when armed again, stays
// quiet when disarmed; the loop's clock: the time of the wake-up; driven by
// the real sd-event loop.

#include "common/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class LoopTimer : public testing::Test {
  protected:
    void SetUp() override {
        sd_event* raw = nullptr;
        ASSERT_GE(sd_event_new(&raw), 0);
        loop_.reset(raw);
    }
    // Runs the loop until done() or the loop has been idle for quiet.
    template <class Done>
    void runUntil(Done done, std::chrono::microseconds quiet = 200ms) {
        while (!done()) {
            const int r = sd_event_run(loop_.get(), static_cast<std::uint64_t>(quiet.count()));
            ASSERT_GE(r, 0);
            if (r == 0) {
                return;
            }
        }
    }
    common::EventLoopPtr loop_;
};

TEST_F(LoopTimer, FiresOncePerArmAndAgainWhenRearmed) {
    int fired = 0;
    common::Timer timer(loop_.get(), [&] { ++fired; });
    EXPECT_FALSE(timer.armed());
    ASSERT_TRUE(timer.arm(1ms));
    EXPECT_TRUE(timer.armed());
    runUntil([&] { return fired == 1; });
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer.armed());
    runUntil([] { return false; }, 20ms);  // one-shot: nothing more
    EXPECT_EQ(fired, 1);
    ASSERT_TRUE(timer.arm(1ms));
    runUntil([&] { return fired == 2; });
    EXPECT_EQ(fired, 2);
}

TEST_F(LoopTimer, ArmingAgainMovesTheDeadlineAndDisarmStopsIt) {
    int fired = 0;
    common::Timer timer(loop_.get(), [&] { ++fired; });
    ASSERT_TRUE(timer.arm(1h));
    ASSERT_TRUE(timer.arm(1ms));  // the later deadline is replaced, not added
    runUntil([&] { return fired == 1; });
    EXPECT_EQ(fired, 1);

    ASSERT_TRUE(timer.arm(5ms));
    timer.disarm();
    EXPECT_FALSE(timer.armed());
    runUntil([] { return false; }, 30ms);
    EXPECT_EQ(fired, 1);
}

TEST_F(LoopTimer, CanBeArmedAgainFromItsOwnCallback) {
    int fired = 0;
    common::Timer* self = nullptr;
    common::Timer timer(loop_.get(), [&] {
        if (++fired < 3) {
            self->arm(1ms);
        }
    });
    self = &timer;
    ASSERT_TRUE(timer.arm(1ms));
    runUntil([&] { return fired == 3; });
    EXPECT_EQ(fired, 3);
}

TEST_F(LoopTimer, LoopClockIsTheTimeOfTheWakeUpAndTheClockBeforeTheFirst) {
    const common::Now now = common::loopClock(loop_.get());
    const common::Clock::time_point before = common::Clock::now();
    EXPECT_GE(now(), before);  // no wake-up yet: the clock itself

    std::vector<common::Clock::time_point> seen;
    common::Timer timer(loop_.get(), [&] {
        const common::Clock::time_point first = now();
        std::this_thread::sleep_for(5ms);
        seen.push_back(first);
        seen.push_back(now());  // the same wake-up: the same time
        seen.push_back(common::Clock::now());
    });
    ASSERT_TRUE(timer.arm(1ms));
    runUntil([&] { return !seen.empty(); });
    ASSERT_EQ(seen.size(), 3U);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_GE(seen[0], before + 1ms);  // woke for the deadline, not before it
    EXPECT_GE(seen[2] - seen[1], 5ms);

    ASSERT_TRUE(timer.arm(1ms));
    runUntil([&] { return seen.size() == 6; });
    EXPECT_GT(seen[3], seen[2]);  // the next wake-up has its own time
}

}  // namespace
