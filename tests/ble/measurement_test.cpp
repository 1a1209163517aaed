#include "ble/measurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <ostream>
#include <vector>

#include "common/clock.h"
#include "common/format.h"

namespace ble {
namespace {

using namespace std::chrono_literals;
using Clock = common::Clock;
using Bytes = std::vector<std::uint8_t>;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A ride at 4 readings a second, read back as an app does: the cadence at
// each step of the count is the revolutions since the previous step over the
// time between their ends, both taken modulo 65536.
struct Ride {
    const char* name;
    std::vector<std::uint8_t> cadences;  // repeated in turn
    int seconds;
    std::vector<std::uint8_t> changed;  // from halfway on, when not empty
};

void PrintTo(const Ride& r, std::ostream* os) {
    *os << r.name;
}

class CrankPairAsAppsReadIt : public ::testing::TestWithParam<Ride> {};

TEST_P(CrankPairAsAppsReadIt, TimeMovesOnlyWithTheCountAndGivesTheCadenceRidden) {
    const Ride& ride = GetParam();
    std::vector<std::uint8_t> rpms;
    std::vector<Bytes> writes;
    const Clock::time_point start(1000h);
    CrankIntegrator crank(start);
    const int readings = ride.seconds * 4;
    for (int i = 0; i < readings; ++i) {
        const auto& cadences =
            !ride.changed.empty() && i >= readings / 2 ? ride.changed : ride.cadences;
        const std::uint8_t rpm = cadences[static_cast<std::size_t>(i) % cadences.size()];
        rpms.push_back(rpm);
        const auto payload = crank.add(200, rpm, start + 250ms * (i + 1)).payload;
        writes.emplace_back(payload.begin(), payload.end());
    }

    auto field = [](const Bytes& payload, std::size_t at) {
        return static_cast<unsigned>(payload[at] | payload[at + 1] << 8);
    };
    int counted = 0;
    std::size_t lastStep = 0;  // the reading whose step set the pair last
    for (std::size_t i = 1; i < writes.size(); ++i) {
        const unsigned revs = (field(writes[i], 4) - field(writes[i - 1], 4)) % 65536;
        const unsigned ticks = (field(writes[i], 6) - field(writes[i - 1], 6)) % 65536;
        if (revs == 0) {
            EXPECT_EQ(ticks, 0u) << "the time moved without a revolution at reading " << i;
            continue;
        }
        ASSERT_GT(ticks, 0u) << "reading " << i;
        ASSERT_LT(ticks, 32768u) << "the time went back at reading " << i;
        if (field(writes[i - 1], 4) != 0) {
            // Readings from the one of the previous step on were ridden in between.
            auto [low, high] =
                std::minmax_element(rpms.begin() + static_cast<std::ptrdiff_t>(lastStep),
                                    rpms.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            const double cadence = revs * 61440.0 / ticks;
            EXPECT_GE(cadence, *low - 1.0) << "at reading " << i;
            EXPECT_LE(cadence, *high + 1.0) << "at reading " << i;
            ++counted;
        }
        lastStep = i;
    }
    EXPECT_GE(counted, ride.seconds / 2);  // a step every other second at least was judged
}

INSTANTIATE_TEST_SUITE_P(
    Rides, CrankPairAsAppsReadIt,
    ::testing::Values(Ride{"SteadyNinetyPastTheTimeWrap", {90}, 100, {}},
                      Ride{"WobblingAroundNinety", {88, 90, 92, 90}, 100, {}},
                      Ride{"SixtyThenOneHundredTen", {60}, 40, {110}},
                      Ride{"NinetyThenTwenty", {90}, 40, {20}},
                      Ride{"EveryOtherReadingWithoutCadence", {90, 0}, 40, {}}),
    [](const ::testing::TestParamInfo<Ride>& param) { return std::string(param.param.name); });

// A sensor silent for longer than the event time's 64 s range (a pause, or
// another sensor followed after the first went quiet), then back at 90 rpm:
// each step of the count still reads as the cadence ridden, as an app reads it.
TEST(CrankIntegrator, AGapLongerThanTheEventTimeRangeStillReadsAsTheCadenceRidden) {
    for (const auto gap : {59s, 70s, 130s, 3600s}) {
        const Clock::time_point start(1000h);
        CrankIntegrator crank(start);
        std::vector<CrankIntegrator::Measurement> steps;
        Clock::time_point at = start;
        for (int i = 0; i < 80; ++i) {
            at += i == 40 ? std::chrono::nanoseconds(gap) : std::chrono::nanoseconds(250ms);
            const CrankIntegrator::Measurement m = crank.add(200, 90, at);
            if (steps.empty() || m.completedRevs != steps.back().completedRevs) {
                steps.push_back(m);
            }
        }
        auto field = [](const CrankIntegrator::Measurement& m, std::size_t i) {
            return static_cast<unsigned>(m.payload[i] | m.payload[i + 1] << 8);
        };
        for (std::size_t i = 1; i < steps.size(); ++i) {
            const unsigned revs = (field(steps[i], 4) - field(steps[i - 1], 4)) % 65536;
            const unsigned ticks = (field(steps[i], 6) - field(steps[i - 1], 6)) % 65536;
            ASSERT_GT(ticks, 0u) << "gap " << gap.count() << " s, step " << i;
            EXPECT_NEAR(revs * 61440.0 / ticks, 90, 1) << "gap " << gap.count() << " s, step " << i;
        }
    }
}

// 18 rpm, a reading every 333333333 ns: the third revolution ends at 10 s,
// tick 10240, and the reading after it completes it. With a fused
// multiply-add (arm64 compilers contract by default), or by the rounding of
// the running sums alone, the time came out as 10239.99..., one tick early in
// the payload while the log showed 10240.
TEST(CrankIntegrator, RevolutionEndingOnATickKeepsThatTickOnEveryMachine) {
    const Clock::time_point start(1000h);
    CrankIntegrator crank(start);
    CrankIntegrator::Measurement m;
    for (int i = 1; i <= 36; ++i) {
        m = crank.add(100, 18, start + 333333333ns * i);
    }
    EXPECT_EQ(m.payload,
              (std::array<std::uint8_t, 8>{0x20, 0x00, 0x64, 0x00, 0x03, 0x00, 0x00, 0x28}));
    // As the log shows them.
    EXPECT_EQ(common::formatWhole(m.completedRevs), "3");
    EXPECT_EQ(common::formatWhole(m.lastRevTime), "10240");
}

// The fields keep the whole numbers the log shows; only the payload wraps.
// Each reading counts from the one before, so one at the same time point adds nothing.
TEST(CrankIntegrator, KeepsWholeCountsBesideTheWrappedPayloadAndCountsFromTheLastReading) {
    const Clock::time_point start(1000h);
    CrankIntegrator crank(start);
    struct Case {
        std::chrono::nanoseconds at;
        std::uint16_t power;
        std::uint8_t cadence;
        double completedRevs;
        double lastRevTime;
        std::array<std::uint8_t, 8> payload;
    };
    const Case cases[] = {
        {16384250ms, 300, 240, 65537, 16777472, {0x20, 0x00, 0x2C, 0x01, 0x01, 0x00, 0x00, 0x01}},
        {16385250ms, 300, 60, 65538, 16778496, {0x20, 0x00, 0x2C, 0x01, 0x02, 0x00, 0x00, 0x05}},
        {16385250ms, 310, 60, 65538, 16778496, {0x20, 0x00, 0x36, 0x01, 0x02, 0x00, 0x00, 0x05}},
    };
    for (const Case& c : cases) {
        const CrankIntegrator::Measurement m = crank.add(c.power, c.cadence, start + c.at);
        EXPECT_EQ(m.completedRevs, c.completedRevs) << "at " << c.at.count();
        EXPECT_EQ(m.lastRevTime, c.lastRevTime) << "at " << c.at.count();
        EXPECT_EQ(m.payload, c.payload) << "at " << c.at.count();
    }
}

// The integrator never hands an estimate outside these bounds (the count
// steps only in the interval where the revolution ends), but rounding must
// not make an end go back: then the reading's own time is taken.
TEST(CrankEventTime, KeepsAnEstimateAfterThePreviousEndAndNotAfterNowElseTakesNow) {
    struct Case {
        double estimate;
        double previous;
        double now;
        double chosen;
    };
    const Case cases[] = {
        {2304, 1024, 2816, 2304}, {2816, 1024, 2816, 2816},      {1024, 1024, 2816, 2816},
        {900, 1024, 2816, 2816},  {-14336, 964, 1126.4, 1126.4}, {2817, 1024, 2816, 2816},
        {nan, 0, 5120, 5120},     {-inf, 683, 2048, 2048},       {0.5, 0, 1024, 0.5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crankEventTime(c.estimate, c.previous, c.now), c.chosen)
            << "estimate " << c.estimate << " previous " << c.previous << " now " << c.now;
    }
}

TEST(ReduceCounter, TruncatesTowardZeroWrapsModulo65536AndZeroesNonFinite) {
    struct Case {
        double value;
        std::uint16_t reduced;
    };
    const Case cases[] = {
        {0, 0},          {10.99, 10}, {65535.9, 65535}, {65536, 0},  {65537, 1},
        {70000.4, 4464}, {-0.7, 0},   {-500.3, 65036},  {-65536, 0}, {-65537.5, 65535},
        {1e300, 0},      {-1e300, 0}, {nan, 0},         {inf, 0},    {-inf, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reduceCounter(c.value), c.reduced) << "value " << c.value;
    }
}

}  // namespace
}  // namespace ble
