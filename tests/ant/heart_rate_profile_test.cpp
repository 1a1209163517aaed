/*
 * Checks the two steps from a strap's broadcast to its beats. decodeHeartRate turns one packet
 * into a verdict, a device number and a page; HeartBeats then compares successive pages and
 * decides whether to pass an update on and which intervals between beats are certain. Both are
 * driven by tables. A beats case feeds its steps in order to one HeartBeats, so what a step
 * expects depends on the steps before it. Beat times and intervals count 1/1024 s in 16 bits.
 */
#include "ant/heart_rate_profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/ant_frames.h"

namespace {

using ant::HeartRateVerdict;
using testsupport::heartRatePage;

struct DecodeCase {
    const char* name;
    ant::Packet packet;
    HeartRateVerdict verdict;
    // The defaults are what a refused packet must give: OtherDeviceType still tells the device
    // number but leaves the page empty, and TooShort leaves both at zero.
    std::uint32_t deviceNumber = 0;
    ant::HeartRatePage page{};
};

// GoogleTest finds this overload by the argument's type and prints a failing case by its name
// instead of its raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class DecodeHeartRate : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeHeartRate, TellsAStrapsPageAndReadsItsBeat) {
    const DecodeCase& c = GetParam();
    const ant::HeartRateReading got = ant::decodeHeartRate(ant::BroadcastMessage(c.packet));
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.deviceNumber, c.deviceNumber);
    // The page number is expected without the toggle bit: 0x84 on the wire reads as 4 and 0x82 as
    // 2.
    EXPECT_EQ(got.page.page, c.page.page);
    EXPECT_EQ(got.page.beatTime, c.page.beatTime);
    EXPECT_EQ(got.page.beatCount, c.page.beatCount);
    EXPECT_EQ(got.page.heartRate, c.page.heartRate);
    // Page 4 alone is expected to give a previous beat time. The page 2 case has 0x0102 passed for
    // it as well and must still read as nullopt.
    EXPECT_EQ(got.page.previousBeatTime, c.page.previousBeatTime);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeHeartRate,
    testing::Values(DecodeCase{"PageZero",
                               heartRatePage(48879, 0x00, 0x1234, 5, 142),
                               HeartRateVerdict::HeartRate,
                               48879,
                               {0, 0x1234, 5, 142, std::nullopt}},
                    DecodeCase{"PageFourWithTheToggleBit",
                               heartRatePage(0xFFFFF, 0x84, 0xFF01, 255, 61, 0xFE80),
                               HeartRateVerdict::HeartRate,
                               0xFFFFF,
                               {4, 0xFF01, 255, 61, 0xFE80}},
                    // A background page carries the beat in the same bytes.
                    DecodeCase{"AnyOtherPage",
                               heartRatePage(7, 0x82, 0x0400, 1, 200, 0x0102),
                               HeartRateVerdict::HeartRate,
                               7,
                               {2, 0x0400, 1, 200, std::nullopt}},
                    DecodeCase{"PowerSensor", testsupport::powerPage(48879, 300, 90),
                               HeartRateVerdict::OtherDeviceType, 48879},
                    DecodeCase{"ShortBroadcast", testsupport::plainBroadcast(),
                               HeartRateVerdict::TooShort}),
    [](const auto& p) { return std::string(p.param.name); });

// Cuts a good page 4 to each length from zero to one byte short of whole, so losing just the last
// byte must already give TooShort.
TEST(DecodeHeartRate, ReadsNothingPastMessagesOfAnyShortLength) {
    const auto full = heartRatePage(48879, 0x04, 1000, 2, 140, 600);
    for (std::size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE("size " + std::to_string(n));
        const ant::BroadcastMessage msg{ant::Packet(full.bytes().first(n))};
        EXPECT_EQ(ant::decodeHeartRate(msg).verdict, HeartRateVerdict::TooShort);
    }
}

// One page given to the beats, and what it should pass on.
struct Step {
    // Given to the beats as already decoded, so the page number here has no toggle bit.
    ant::HeartRatePage page;
    std::chrono::milliseconds after{250};  // since the step before
    // True for a new beat or a changed rate; a repeat of the same beat at the same rate is not
    // passed on.
    bool passOn = false;
    // Oldest first, in 1/1024 s. Empty when the pages can't prove the time between beats, even if
    // the update is passed on.
    std::vector<std::uint16_t> intervals;
    // Resets the beats before this page is added, so the page is judged as if it were the first.
    bool resetFirst = false;
};

struct BeatsCase {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const BeatsCase& c, std::ostream* os) {
    *os << c.name;
}

class Beats : public testing::TestWithParam<BeatsCase> {};

TEST_P(Beats, PassOnNewBeatsAndRatesWithTheIntervalsTheTimesProve) {
    ant::HeartBeats beats;
    // The time is made up and handed to add(), so cases that span a minute run without waiting.
    common::Clock::time_point at{std::chrono::hours(1)};
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        SCOPED_TRACE("page " + std::to_string(i));
        if (step.resetFirst) {
            beats.reset();
        }
        // Moved on before the page is added, so the wait lies between the previous step and this
        // one.
        at += step.after;
        const ant::HeartBeats::Update got = beats.add(step.page, at);
        EXPECT_EQ(got.passOn, step.passOn);
        // The update carries the page's rate even when passOn is false, as with the page whose
        // rate is 0.
        EXPECT_EQ(got.heartRate, step.page.heartRate);
        // The array is compared up to intervalCount; entries past the count have no meaning here.
        EXPECT_EQ(std::vector<std::uint16_t>(got.intervals.begin(),
                                             got.intervals.begin() + got.intervalCount),
                  step.intervals);
    }
}

// Page 0 and page 4 (with the previous beat's time) of a strap.
ant::HeartRatePage p0(std::uint16_t time, std::uint8_t count, std::uint8_t rate) {
    // Without a previous beat time, a step of two beats can't be split, so such a page gives no
    // interval for it.
    return {0, time, count, rate, std::nullopt};
}
ant::HeartRatePage p4(std::uint16_t time, std::uint8_t count, std::uint8_t rate,
                      std::uint16_t previous) {
    return {4, time, count, rate, previous};
}

// A count step of one gives the time difference modulo 65536: from 65400 to 296 is 432 while the
// count goes from 255 to 0. A step of two needs page 4 with a previous beat strictly between:
// 1000, 1430, 1864 gives 430 and 434, while a previous beat equal to either end gives none. Age
// counts from the page that first showed the beat, not from its repeats: 30 + 29 + 1 s makes 60 s
// and gives none, 59.999 s still gives 1024.
INSTANTIATE_TEST_SUITE_P(
    Cases, Beats,
    testing::Values(
        BeatsCase{"AStepOfOneGivesTheTimeBetweenTheTwoBeats",
                  {{p0(1000, 1, 142), {}, true, {}},
                   {p4(1432, 2, 142, 1000), {}, true, {432}},
                   // The same beat again: nothing new.
                   {p4(1432, 2, 142, 1000), {}, false, {}},
                   {p0(1432, 2, 142), {}, false, {}},
                   // Another rate without a beat: the rate alone.
                   {p0(1432, 2, 143), {}, true, {}},
                   {p0(1862, 3, 143), {}, true, {430}}}},
        BeatsCase{"TheTimeAndTheCountRollOver",
                  {{p4(65400, 255, 140, 64961), {}, true, {}},
                   {p4(296, 0, 140, 65400), {}, true, {432}}}},
        BeatsCase{"TwoBeatsOnPageFourAreSplitByItsPreviousBeat",
                  {{p0(1000, 1, 142), {}, true, {}},
                   {p4(1864, 3, 140, 1430), std::chrono::milliseconds(750), true, {430, 434}}}},
        BeatsCase{"TwoBeatsOnPageZeroGiveNone",
                  {{p0(1000, 1, 142), {}, true, {}},
                   {p0(1864, 3, 140), std::chrono::milliseconds(750), true, {}}}},
        BeatsCase{"APreviousBeatThatIsNotBetweenTheTwoGivesNone",
                  {{p0(1000, 1, 142), {}, true, {}},
                   {p4(1864, 3, 140, 1000), {}, true, {}},
                   {p4(2300, 5, 140, 1864), {}, true, {}},
                   {p4(2730, 7, 140, 2730), {}, true, {}}}},
        BeatsCase{"ThreeBeatsAtOnceGiveNone",
                  {{p0(1000, 1, 142), {}, true, {}},
                   {p4(2296, 4, 142, 1864), std::chrono::seconds(1), true, {}}}},
        BeatsCase{"ABeatAtTheSameTimeIsNoInterval",
                  {{p0(1000, 1, 142), {}, true, {}}, {p0(1000, 2, 142), {}, true, {}}}},
        BeatsCase{"ARateOfZeroIsNotPassedOnAndTheNextPageStartsAfresh",
                  {{p0(1000, 1, 140), {}, true, {}},
                   {p0(1430, 2, 0), {}, false, {}},
                   {p0(1860, 3, 140), {}, true, {}},
                   {p0(2290, 4, 140), {}, true, {430}}}},
        // The event time comes round again after 64 s.
        BeatsCase{"ABeatAMinuteAfterTheLastOneSeenGivesNone",
                  {{p0(1000, 1, 60), {}, true, {}},
                   {p0(1000, 1, 60), std::chrono::seconds(30), false, {}},
                   {p0(1000, 1, 60), std::chrono::seconds(29), false, {}},
                   {p0(2024, 2, 60), std::chrono::seconds(1), true, {}},
                   {p0(3048, 3, 60), std::chrono::milliseconds(59'999), true, {1024}}}},
        BeatsCase{"AResetStartsAfresh",
                  {{p0(1000, 1, 142), {}, true, {}},
                   {p0(1432, 2, 142), std::chrono::seconds(6), true, {}, true},
                   {p0(1432, 2, 142), {}, false, {}}}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
