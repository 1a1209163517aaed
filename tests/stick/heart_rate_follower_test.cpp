// Which strap's heart rate is handed on, what is logged, and how its pages
// are told from the power side's.

#include "stick/heart_rate_follower.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "stick/page_handling.h"
#include "support/ant_frames.h"
#include "support/child_process.h"
#include "support/output_capture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::heartRatePage;
using Lines = std::vector<std::string>;

constexpr std::uint32_t mine = 48879;
constexpr std::uint32_t neighbour = 51234;

class Recording : public stick::ReadingSink {
  public:
    void reading(const stick::Event& e) override { power.push_back(e.Power); }
    void heartRate(const stick::HeartRateEvent& e) override {
        std::string text = std::to_string(e.bpm);
        for (std::uint8_t i = 0; i < e.intervalCount; ++i) {
            text += " " + std::to_string(e.intervals[i]);
        }
        rates.push_back(text);
    }
    std::vector<std::uint16_t> power;
    std::vector<std::string> rates;  // "bpm rr..."
};

// The follower on a clock the test moves.
class Follower : public testing::Test {
  protected:
    stick::HeartRateFollower follower(std::uint32_t chosen) {
        return stick::HeartRateFollower(chosen, [this] { return now_; });
    }
    // Offers the page after this long; the log lines it made.
    Lines offer(stick::HeartRateFollower& f, const ant::Packet& page,
                std::chrono::milliseconds after = 250ms) {
        now_ += after;
        testsupport::StdoutCapture capture;
        EXPECT_TRUE(f.offer(ant::BroadcastMessage(page), sink_));
        return testsupport::logMessages(capture.finish());
    }

    common::Clock::time_point now_{std::chrono::hours(1)};
    Recording sink_;
};

TEST_F(Follower, FollowsTheFirstStrapHeardAndTakesAnotherOnlyAfterThirtySecondsOfSilence) {
    auto f = follower(0);
    EXPECT_EQ(offer(f, heartRatePage(mine, 0x04, 1000, 1, 142, 568)),
              (Lines{"ant: following heart-rate strap 48879", "ant: 48879: heart rate: 142 bpm"}));
    EXPECT_EQ(offer(f, heartRatePage(neighbour, 0x04, 5000, 9, 90, 4300)),
              (Lines{"ant: received msg from ignored device 51234"}));
    EXPECT_EQ(offer(f, heartRatePage(mine, 0x84, 1432, 2, 142, 1000)),
              (Lines{"ant: 48879: heart rate: 142 bpm"}));
    // Gone for 29.9 s: still the one followed, though nothing is handed on.
    EXPECT_EQ(offer(f, heartRatePage(neighbour, 0x04, 5000, 9, 90, 4300), 29'900ms),
              (Lines{"ant: received msg from ignored device 51234"}));
    EXPECT_EQ(offer(f, heartRatePage(neighbour, 0x04, 5700, 10, 91, 5000), 100ms),
              (Lines{"ant: following heart-rate strap 51234 (48879 not heard for 30s)",
                     "ant: 51234: heart rate: 91 bpm"}));
    EXPECT_EQ(offer(f, heartRatePage(mine, 0x04, 1862, 3, 143, 1432)),
              (Lines{"ant: received msg from ignored device 48879"}));
    EXPECT_EQ(f.followed(), neighbour);
    // The new strap starts afresh: no interval from the other one's times.
    EXPECT_EQ(sink_.rates, (Lines{"142", "142 432", "91"}));
}

TEST_F(Follower, FollowsOnlyTheChosenStrapWhateverElseIsHeard) {
    auto f = follower(mine);
    EXPECT_EQ(offer(f, heartRatePage(neighbour, 0x00, 5000, 9, 90)),
              (Lines{"ant: received msg from ignored device 51234"}));
    EXPECT_EQ(offer(f, heartRatePage(neighbour, 0x00, 5000, 9, 90), 60s),
              (Lines{"ant: received msg from ignored device 51234"}));
    EXPECT_EQ(offer(f, heartRatePage(mine, 0x00, 1000, 1, 142)),
              (Lines{"ant: 48879: heart rate: 142 bpm"}));
    EXPECT_EQ(offer(f, heartRatePage(mine, 0x00, 1000, 1, 0)),
              (Lines{"ant: 48879: heart rate: 0 bpm"}));
    EXPECT_EQ(sink_.rates, (Lines{"142"}));
}

// A strap lost for 5 s hands nothing on meanwhile; back, its first page is
// handed on again, with no interval across the gap.
TEST_F(Follower, AStrapBackAfterFiveSecondsStartsAfresh) {
    auto f = follower(mine);
    (void)offer(f, heartRatePage(mine, 0x04, 1000, 1, 142, 568));
    (void)offer(f, heartRatePage(mine, 0x04, 1000, 1, 142, 568));
    (void)offer(f, heartRatePage(mine, 0x04, 1432, 2, 142, 1000), 4'999ms);
    (void)offer(f, heartRatePage(mine, 0x04, 1432, 2, 142, 1000), 5'000ms);
    (void)offer(f, heartRatePage(mine, 0x04, 1864, 3, 142, 1432));
    EXPECT_EQ(sink_.rates, (Lines{"142", "142 432", "142", "142 432"}));
}

// With a strap to follow, its pages are the heart-rate side's even where the
// power side would call them another device's; the power side keeps the rest.
TEST(HandleBroadcast, HandsAStrapsPagesToTheFollowerAndTheRestToThePowerSide) {
    common::Clock::time_point now{std::chrono::hours(1)};
    stick::HeartRateFollower f(0, [&] { return now += 250ms; });
    Recording sink;
    stick::FollowedSensor followed([&] { return now; });
    auto handled = [&](const ant::Packet& page, std::uint32_t device,
                       stick::HeartRateFollower* follower) {
        testsupport::StdoutCapture capture;
        stick::handleBroadcast(ant::BroadcastMessage(page), device, sink, followed, follower);
        return testsupport::logMessages(capture.finish());
    };
    EXPECT_EQ(handled(heartRatePage(mine, 0x00, 1000, 1, 142), 12345, &f),
              (Lines{"ant: following heart-rate strap 48879", "ant: 48879: heart rate: 142 bpm"}));
    EXPECT_EQ(handled(testsupport::powerPage(12345, 250, 90), 12345, &f),
              (Lines{"ant: 12345: power: 250W  cadence: 90 rpm"}));
    EXPECT_EQ(handled(testsupport::powerPage(54321, 250, 90), 12345, &f),
              (Lines{"ant: received msg from ignored device 54321"}));
    EXPECT_EQ(handled(testsupport::plainBroadcast(), 0, &f),
              (Lines{"ant: skipped short broadcast of 13 bytes"}));
    // Without a strap to follow a strap's page is what it always was.
    EXPECT_EQ(handled(heartRatePage(mine, 0x00, 1432, 2, 142), 12345, nullptr),
              (Lines{"ant: received msg from ignored device 48879"}));
    EXPECT_EQ(handled(heartRatePage(mine, 0x00, 1432, 2, 142), 0, nullptr), Lines{});
    EXPECT_EQ(sink.power, std::vector<std::uint16_t>{250});
    EXPECT_EQ(sink.rates, Lines{"142"});
}

}  // namespace
