/*
 * Drives runPowerNotifier with scripted events and scripted time, and checks the bytes it writes,
 * the lines it logs and the arithmetic underneath. runNotifier queues the events, closes the
 * queue, lets the notifier drain it and returns what was written and logged as an Outcome. The
 * scenario tests compare that with payloads worked out by hand, while the ride tests decode the
 * payloads and work the cadence back out of them. The outage test uses ScriptedOutages instead,
 * which plays both the clock and the link from one script. The last tests call CrankIntegrator,
 * crankEventTime and reduceCounter directly.
 */
#include "bridge/notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/output_capture.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Inside this namespace the name hides the nan function that <cmath> may declare globally, so the
// tables below can use it as a plain value.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// One event together with what it should produce. The ride and tick tests leave payload and line
// empty because they judge the output in other ways.
struct Step {
    std::chrono::nanoseconds at;  // since the loop started
    Event event;
    Bytes payload;
    std::string line;
};

struct Scenario {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // just letters, digits and underscores.
    const char* name;
    std::vector<Step> steps;
};

// Every event takes 1.5 ms from its time point to the end of its write.
constexpr auto processing = 1500us;

// Readings handed out in order: the start, then each event's time point and
// the end of its write.
class ScriptedClock {
  public:
    // Lays out 1 + 2n readings for n steps. For steps at 1 s and 3 s they are 0, 1 s, 1.0015 s, 3
    // s and 3.0015 s after the origin.
    explicit ScriptedClock(const std::vector<Step>& steps) {
        readings_.push_back(origin_);
        for (const Step& step : steps) {
            readings_.push_back(origin_ + step.at);
            readings_.push_back(origin_ + step.at + processing);
        }
    }
    Clock::time_point operator()() {
        // front() on an empty deque is undefined, so an extra read is reported as a test failure
        // and answered with the origin, which lets the run finish.
        if (readings_.empty()) {
            ADD_FAILURE() << "clock read more often than twice per event";
            return origin_;
        }
        Clock::time_point t = readings_.front();
        readings_.pop_front();
        return t;
    }

  private:
    // A start far from the clock's own zero: the expected ticks come out right only if times are
    // measured from the first reading, not from the epoch.
    Clock::time_point origin_ = Clock::time_point(1000h);
    std::deque<Clock::time_point> readings_;
};

// What one run produced, in order: the payloads passed to the writer, including those whose write
// failed, and the log messages.
struct Outcome {
    std::vector<Bytes> writes;
    std::vector<std::string> lines;
};

// Runs the notifier over the steps to the end. With a null writer each write reports full success;
// otherwise the given writer decides the result, and its payload is still recorded.
Outcome runNotifier(const std::vector<Step>& steps, const MeasurementWriter* writer = nullptr) {
    // All events are sent before anything receives, so the queue must hold them all. The extra
    // place keeps the capacity above zero for a scenario without steps.
    EventQueue events(steps.size() + 1);
    for (const Step& step : steps) {
        events.send(step.event);
    }
    // Closing before the run is what lets the notifier return once the queue is drained; with the
    // queue left open it would have no end to reach.
    events.close();
    ScriptedClock clock(steps);
    Outcome run;
    // The bytes are copied out of the span before the result is chosen, so the record neither
    // depends on the span's lifetime nor on whether the write succeeds.
    MeasurementWriter record = [&](std::span<const std::uint8_t> value) {
        run.writes.emplace_back(value.begin(), value.end());
        return writer ? (*writer)(value) : common::IoResult{value.size(), std::nullopt};
    };
    testsupport::StdoutCapture capture;
    // std::ref lets the notifier read from this clock itself rather than from a copy of its list
    // of readings.
    runPowerNotifier(events, std::ref(clock), record);
    run.lines = testsupport::logMessages(capture.finish());
    return run;
}

// Builds the expected log line for one event. The numbers other than watts come in as text, so a
// test states the exact digits it expects. The closing 1.5ms must agree with the processing
// constant above.
std::string perEvent(int watts, const char* rpm, const char* revs, const char* lastRevTime) {
    return std::string("bt: watts: ") + std::to_string(watts) + "  rpm: " + rpm +
           "  completedRevs: " + revs + "  lastRevTime: " + lastRevTime + " processingTime: 1.5ms";
}

// GoogleTest finds this through the argument's namespace and prints the name on a failure; without
// it the parameter would be shown as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

// The instantiation below prefixes this suite with "Scenarios/", which keeps it apart from the
// plain TESTs that also use the name PowerNotifier.
class PowerNotifier : public ::testing::TestWithParam<Scenario> {};

// Compares whole lists, so a missing, extra or reordered write or line fails too. A scenario
// without steps still expects the closing line and no writes.
TEST_P(PowerNotifier, WritesAndLogsOneMeasurementPerEvent) {
    const Scenario& scenario = GetParam();
    Outcome run = runNotifier(scenario.steps);

    std::vector<Bytes> payloads;
    std::vector<std::string> lines;
    for (const Step& step : scenario.steps) {
        payloads.push_back(step.payload);
        lines.push_back(step.line);
    }
    lines.push_back("bt: BLE advertising stopped");
    EXPECT_EQ(run.writes, payloads);
    EXPECT_EQ(run.lines, lines);
}

// Bytes 2 to 7 hold power, count and time, low byte first, the time in 1/1024 s. The time is the
// end of the last whole revolution, not of the reading: 90 rpm for 1 s makes 1.5 revolutions, the
// first ending at 2/3 s, which is tick 682.67. The payload cuts that to 682 (0xAA, 0x02) while the
// log rounds it to 683. In the rollover case 240 rpm for 16384.25 s gives 65537 revolutions, sent
// as 1, and tick 16777472, sent as 256.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, PowerNotifier,
    ::testing::Values(Scenario{"FirstEventCreditsTheWholeTimeSinceStart",
                               {{10500ms,
                                 {250, 60},
                                 {0x20, 0x00, 0xFA, 0x00, 0x0A, 0x00, 0x00, 0x28},
                                 perEvent(250, "60", "10", "10240")}}},
                      Scenario{"NinetyRpmForTwoSecondsAddsThreeRevolutions",
                               {{1s,
                                 {100, 90},
                                 {0x20, 0x00, 0x64, 0x00, 0x01, 0x00, 0xAA, 0x02},
                                 perEvent(100, "90", "1", "683")},
                                {3s,
                                 {100, 90},
                                 {0x20, 0x00, 0x64, 0x00, 0x04, 0x00, 0xAA, 0x0A},
                                 perEvent(100, "90", "4", "2731")}}},
                      Scenario{"CountersRollOverButTheLogShowsTheWholeNumbers",
                               {{16384250ms,
                                 {300, 240},
                                 {0x20, 0x00, 0x2C, 0x01, 0x01, 0x00, 0x00, 0x01},
                                 perEvent(300, "240", "65537", "16777472")}}},
                      // The pair as it stood before the slower reading; the time
                      // worked out again at 1 rpm would lie 14 s before the start.
                      Scenario{"MuchSlowerCadenceWithoutAStepHoldsBothFields",
                               {{1s,
                                 {200, 255},
                                 {0x20, 0x00, 0xC8, 0x00, 0x04, 0x00, 0xC3, 0x03},
                                 perEvent(200, "255", "4", "964")},
                                {1100ms,
                                 {200, 1},
                                 {0x20, 0x00, 0xC8, 0x00, 0x04, 0x00, 0xC3, 0x03},
                                 perEvent(200, "1", "4", "964")}}},
                      // Half a revolution at 120 rpm, three quarters at 30: the
                      // third one ends a quarter revolution (512 ticks at 30 rpm)
                      // before the reading that completes it.
                      Scenario{"StepAfterACadenceChangeIsTimedAtTheNewCadence",
                               {{1s,
                                 {150, 120},
                                 {0x20, 0x00, 0x96, 0x00, 0x02, 0x00, 0x00, 0x04},
                                 perEvent(150, "120", "2", "1024")},
                                {1250ms,
                                 {150, 120},
                                 {0x20, 0x00, 0x96, 0x00, 0x02, 0x00, 0x00, 0x04},
                                 perEvent(150, "120", "2", "1024")},
                                {2750ms,
                                 {150, 30},
                                 {0x20, 0x00, 0x96, 0x00, 0x03, 0x00, 0x00, 0x09},
                                 perEvent(150, "30", "3", "2304")}}},
                      Scenario{"EventTimeWrapsAfter64Seconds",
                               {{63500ms,
                                 {100, 60},
                                 {0x20, 0x00, 0x64, 0x00, 0x3F, 0x00, 0x00, 0xFC},
                                 perEvent(100, "60", "63", "64512")},
                                {64500ms,
                                 {100, 60},
                                 {0x20, 0x00, 0x64, 0x00, 0x40, 0x00, 0x00, 0x00},
                                 perEvent(100, "60", "64", "65536")},
                                {65500ms,
                                 {100, 60},
                                 {0x20, 0x00, 0x64, 0x00, 0x41, 0x00, 0x00, 0x04},
                                 perEvent(100, "60", "65", "66560")}}},
                      Scenario{"CadenceZeroFromTheStartHoldsZeroCountAndTime",
                               {{5s,
                                 {100, 0},
                                 {0x20, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00},
                                 perEvent(100, "0", "0", "0")}}},
                      // The pause counts for nothing: the first revolution after
                      // it ends half a revolution at 60 rpm before the reading
                      // that completes it.
                      Scenario{"CadenceZeroAfterRidingHoldsBothFieldsUntilTheNextRevolution",
                               {{1s,
                                 {150, 90},
                                 {0x20, 0x00, 0x96, 0x00, 0x01, 0x00, 0xAA, 0x02},
                                 perEvent(150, "90", "1", "683")},
                                {2s,
                                 {150, 0},
                                 {0x20, 0x00, 0x96, 0x00, 0x01, 0x00, 0xAA, 0x02},
                                 perEvent(150, "0", "1", "683")},
                                {10s,
                                 {150, 0},
                                 {0x20, 0x00, 0x96, 0x00, 0x01, 0x00, 0xAA, 0x02},
                                 perEvent(150, "0", "1", "683")},
                                {10250ms,
                                 {150, 60},
                                 {0x20, 0x00, 0x96, 0x00, 0x01, 0x00, 0xAA, 0x02},
                                 perEvent(150, "60", "1", "683")},
                                {10750ms,
                                 {150, 60},
                                 {0x20, 0x00, 0x96, 0x00, 0x02, 0x00, 0x00, 0x2A},
                                 perEvent(150, "60", "2", "10752")}}},
                      Scenario{"PowerPassesThroughUnchanged",
                               {{1s,
                                 {0, 60},
                                 {0x20, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x04},
                                 perEvent(0, "60", "1", "1024")},
                                {2s,
                                 {65535, 60},
                                 {0x20, 0x00, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x08},
                                 perEvent(65535, "60", "2", "2048")}}},
                      Scenario{"EqualMeasurementsAreStillEachWritten",
                               {{1s,
                                 {0, 0},
                                 {0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                                 perEvent(0, "0", "0", "0")},
                                {2s,
                                 {0, 0},
                                 {0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                                 perEvent(0, "0", "0", "0")}}},
                      Scenario{"ClosedQueueWithNothingInItJustStops", {}}),
    [](const ::testing::TestParamInfo<Scenario>& param) { return std::string(param.param.name); });

// A ride at 4 readings a second, read back as an app does: the cadence at
// each step of the count is the revolutions since the previous step over the
// time between their ends, both taken modulo 65536.
struct Ride {
    // Used as the test's name, under the same limits as a Scenario's name.
    const char* name;
    std::vector<std::uint8_t> cadences;  // repeated in turn
    int seconds;
    std::vector<std::uint8_t> changed;  // from halfway on, when not empty
};

void PrintTo(const Ride& r, std::ostream* os) {
    *os << r.name;
}

class CrankPairAsAppsReadIt : public ::testing::TestWithParam<Ride> {};

// Rebuilds the cadence from the written bytes alone and holds it against the cadences that were
// fed in, so it checks the count and the time as a pair instead of against fixed numbers.
TEST_P(CrankPairAsAppsReadIt, TimeMovesOnlyWithTheCountAndGivesTheCadenceRidden) {
    const Ride& ride = GetParam();
    std::vector<Step> steps;
    const int readings = ride.seconds * 4;
    for (int i = 0; i < readings; ++i) {
        // Both branches are const vectors, so the reference binds to the ride's own list without a
        // copy. A 40 s ride has 160 readings and changes over at index 80.
        const auto& cadences =
            !ride.changed.empty() && i >= readings / 2 ? ride.changed : ride.cadences;
        const std::uint8_t rpm = cadences[static_cast<std::size_t>(i) % cadences.size()];
        // The first reading comes at 250 ms, not at 0, so that it too covers a quarter of a
        // second.
        steps.push_back({250ms * (i + 1), {200, rpm}, {}, ""});
    }
    Outcome run = runNotifier(steps);
    // The loop below indexes writes and steps with the same i, which needs exactly one write per
    // step.
    ASSERT_EQ(run.writes.size(), steps.size());

    auto field = [](const Bytes& payload, std::size_t at) {
        // The shift binds tighter than the or, so this joins two bytes, low one first: 0x2C, 0x01
        // gives 300.
        return static_cast<unsigned>(payload[at] | payload[at + 1] << 8);
    };
    // Counts the steps whose cadence was checked, so that a run in which the loop skips everything
    // cannot pass. NinetyThenTwenty makes about 36 revolutions and needs 20 checked steps.
    int counted = 0;
    std::size_t lastStep = 0;  // the reading whose step set the pair last
    for (std::size_t i = 1; i < run.writes.size(); ++i) {
        // Unsigned subtraction wraps modulo 2^32, a multiple of 65536, so the remainder is right
        // across a rollover: from 64512 to 0 gives 1024 ticks.
        const unsigned revs = (field(run.writes[i], 4) - field(run.writes[i - 1], 4)) % 65536;
        const unsigned ticks = (field(run.writes[i], 6) - field(run.writes[i - 1], 6)) % 65536;
        if (revs == 0) {
            EXPECT_EQ(ticks, 0u) << "the time moved without a revolution at reading " << i;
            continue;
        }
        ASSERT_GT(ticks, 0u) << "reading " << i;
        // A time that moved back shows up as a huge forward step, one tick back being 65535. Half
        // the range, 32 s, tells the two apart, and a revolution at 20 rpm, the slowest ridden
        // here, takes just 3072 ticks.
        ASSERT_LT(ticks, 32768u) << "the time went back at reading " << i;
        // While the count was still 0 the time field held no revolution's end, so the first step
        // has nothing to be measured from.
        if (field(run.writes[i - 1], 4) != 0) {
            // Readings from the one of the previous step on were ridden in between.
            auto [low, high] = std::minmax_element(
                steps.begin() + static_cast<std::ptrdiff_t>(lastStep),
                steps.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                [](const Step& a, const Step& b) { return a.event.Cadence < b.event.Cadence; });
            // 61440 is 60 s times 1024 ticks. At 90 rpm a revolution lasts 682.67 ticks, and whole
            // ticks of 682 or 683 give 90.09 or 89.96 rpm, well within the margin of 1 below. The
            // assertion above rules out a division by zero.
            const double cadence = revs * 61440.0 / ticks;
            EXPECT_GE(cadence, low->event.Cadence - 1.0) << "at reading " << i;
            EXPECT_LE(cadence, high->event.Cadence + 1.0) << "at reading " << i;
            ++counted;
        }
        // Moves on even for the first, unchecked step, because that step's end is where the next
        // revolution begins.
        lastStep = i;
    }
    EXPECT_GE(counted, ride.seconds / 2);  // a step every other second at least was judged
}

// The time field wraps after 64 s, so the 100 s rides cross it once. The two rides with a changed
// cadence include a revolution ridden partly at each, which may land anywhere between the two.
INSTANTIATE_TEST_SUITE_P(
    Rides, CrankPairAsAppsReadIt,
    ::testing::Values(Ride{"SteadyNinetyPastTheTimeWrap", {90}, 100, {}},
                      Ride{"WobblingAroundNinety", {88, 90, 92, 90}, 100, {}},
                      Ride{"SixtyThenOneHundredTen", {60}, 40, {110}},
                      Ride{"NinetyThenTwenty", {90}, 40, {20}},
                      Ride{"EveryOtherReadingWithoutCadence", {90, 0}, 40, {}}),
    [](const ::testing::TestParamInfo<Ride>& param) { return std::string(param.param.name); });

// The second payload still reads 2 revolutions at tick 2048, which shows that a failed write
// leaves the count and the time running. The expected lines are spelled out below because the
// failure adds one that belongs to no step.
TEST(PowerNotifier, LogsAFailedWriteBeforeTheEventLineAndCarriesOn) {
    std::vector<Step> steps = {
        {1s, {100, 60}, {0x20, 0x00, 0x64, 0x00, 0x01, 0x00, 0x00, 0x04}, ""},
        {2s, {100, 60}, {0x20, 0x00, 0x64, 0x00, 0x02, 0x00, 0x00, 0x08}, ""},
    };
    int calls = 0;
    // Fails the first call and accepts the later ones; runNotifier has already recorded the bytes
    // by the time this is asked.
    MeasurementWriter failFirst = [&](std::span<const std::uint8_t>) {
        return ++calls == 1 ? common::IoResult{0, common::Error("dbus: connection closed")}
                            : common::IoResult{8, std::nullopt};
    };
    Outcome run = runNotifier(steps, &failFirst);

    EXPECT_EQ(run.writes, (std::vector<Bytes>{steps[0].payload, steps[1].payload}));
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "bt: failed to write power characteristic: dbus: connection closed",
                             perEvent(100, "60", "1", "1024"),
                             perEvent(100, "60", "2", "2048"),
                             "bt: BLE advertising stopped",
                         }));
}

// Bluetooth goes away before some events and comes back before others. The
// clock and the link follow the script: the link has a change to settle when
// the next event to be taken is marked with one.
class ScriptedOutages final : public NotifierLink {
  public:
    // Applies just before the event it is attached to is taken. None leaves the link as it was.
    enum class Change { None, Away, Back };
    struct At {
        std::chrono::nanoseconds at;
        Event event;
        Change change = Change::None;
    };

    explicit ScriptedOutages(std::vector<At> script) : script_(std::move(script)) {}

    // True from the moment the marked event is next in line until settle() has run for it.
    // Comparing with settled_ keeps one change from being reported twice.
    bool pending() const override {
        return next_ < script_.size() && script_[next_].change != Change::None && settled_ != next_;
    }
    // Reads the script at next_, so it may be called only while pending() is true; past the last
    // event that index would be out of range. Returns whether Bluetooth is there afterwards.
    bool settle() override {
        ++settles_;
        settled_ = next_;
        up_ = script_[next_].change == Change::Back;
        return up_;
    }
    // Tells from two flags which reading is wanted: the start first, then an event's time point,
    // or the end of a write if written() was called since. An event that is dropped therefore
    // takes one reading and a written one two.
    Clock::time_point now() {
        if (afterWrite_) {
            afterWrite_ = false;
            // next_ has already moved past the event being written, hence the minus one. For the
            // first event, next_ is 1 and this gives 1 s + 1.5 ms.
            return origin_ + script_[next_ - 1].at + processing;
        }
        if (!started_) {
            started_ = true;
            return origin_;
        }
        // Handing out an event's time point also moves the script on, which is what makes a change
        // marked on the following event pending.
        return origin_ + script_[next_++].at;
    }
    // The writer must call this on each write, or the reading taken after it would be mistaken for
    // the next event's time point.
    void written() { afterWrite_ = true; }
    int settles() const { return settles_; }

  private:
    std::vector<At> script_;
    Clock::time_point origin_ = Clock::time_point(1000h);
    std::size_t next_ = 0;
    // The largest index, which matches no event, so a change on the very first one would still be
    // pending.
    std::size_t settled_ = static_cast<std::size_t>(-1);
    bool started_ = false;
    bool afterWrite_ = false;
    bool up_ = true;
    int settles_ = 0;
};

// Away covers the events at 2, 2.5 and 3 s. The first drop is logged at once, the one at 2.5 s
// falls within the second and stays silent, and at 3 s the line says 3. After the return the tally
// starts afresh, so the drop at 4 s says 1.
TEST(PowerNotifier, WhileBluetoothIsAwayCountsRevolutionsButWritesNothingAndSaysSoOnceASecond) {
    using Change = ScriptedOutages::Change;
    std::vector<ScriptedOutages::At> script = {
        {1s, {100, 60}},  {2s, {110, 120}, Change::Away},    {2500ms, {111, 120}},
        {3s, {112, 120}}, {3500ms, {130, 60}, Change::Back}, {4s, {140, 60}, Change::Away},
    };
    ScriptedOutages link(script);
    EventQueue events(script.size());
    for (const auto& step : script) {
        events.send(step.event);
    }
    events.close();
    std::vector<Bytes> writes;
    testsupport::StdoutCapture capture;
    // The writer and the clock share the link object: each write flags it so that the next reading
    // is the end of that write.
    runPowerNotifier(
        events, [&] { return link.now(); },
        [&](std::span<const std::uint8_t> value) {
            writes.emplace_back(value.begin(), value.end());
            link.written();
            return common::IoResult{value.size(), std::nullopt};
        },
        &link);
    std::vector<std::string> lines = testsupport::logMessages(capture.finish());

    // The crank keeps turning while away: 1 + 2 + 1 + 1 revolutions at the
    // cadences of the dropped readings, then half of one.
    EXPECT_EQ(writes, (std::vector<Bytes>{{0x20, 0x00, 0x64, 0x00, 0x01, 0x00, 0x00, 0x04},
                                          {0x20, 0x00, 0x82, 0x00, 0x05, 0x00, 0x00, 0x0C}}));
    // The half revolution left over at 3.5 s took 0.5 s at 60 rpm, so the fifth ended at 3 s, tick
    // 3072, inside the outage.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         perEvent(100, "60", "1", "1024"),
                         "bt: waiting for Bluetooth, readings dropped so far: 1",
                         "bt: waiting for Bluetooth, readings dropped so far: 3",
                         perEvent(130, "60", "5", "3072"),
                         "bt: waiting for Bluetooth, readings dropped so far: 1",
                         "bt: BLE advertising stopped",
                     }));
    // One for each marked event: away at 2 s, back at 3.5 s and away at 4 s. The unmarked events
    // between them must not settle anything.
    EXPECT_EQ(link.settles(), 3);
}

// 18 rpm, a reading every 333333333 ns: the third revolution ends at 10 s,
// tick 10240, and the reading after it completes it. With a fused
// multiply-add (arm64 compilers contract by default), or by the rounding of
// the running sums alone, the time came out as 10239.99..., one tick early in
// the payload while the log showed 10240.
TEST(PowerNotifier, RevolutionEndingOnATickKeepsThatTickOnEveryMachine) {
    std::vector<Step> steps;
    // 18 rpm is 0.3 revolutions a second. Reading 30 falls 10 ns short of 10 s, so reading 31
    // completes the third revolution; reading 36, just under 12 s, stands at about 3.6 and still
    // carries that pair.
    for (int i = 1; i <= 36; ++i) {
        steps.push_back({333333333ns * i, {100, 18}, {}, ""});
    }
    Outcome run = runNotifier(steps);

    ASSERT_EQ(run.writes.size(), steps.size());
    ASSERT_EQ(run.lines.size(), steps.size() + 1);
    EXPECT_EQ(run.writes.back(), (Bytes{0x20, 0x00, 0x64, 0x00, 0x03, 0x00, 0x00, 0x28}));
    // Index 35 is the last reading's line; the closing line about advertising follows it, hence
    // the one extra line above.
    EXPECT_EQ(run.lines[35], perEvent(100, "18", "3", "10240"));
}

// The fields keep the whole numbers the log shows; only the payload wraps.
// Each reading counts from the one before, so one at the same time point adds nothing.
TEST(CrankIntegrator, KeepsWholeCountsBesideTheWrappedPayloadAndCountsFromTheLastReading) {
    const Clock::time_point start(1000h);
    CrankIntegrator crank(start);
    struct Case {
        std::chrono::nanoseconds at;
        Event event;
        double completedRevs;
        double lastRevTime;
        std::array<std::uint8_t, 8> payload;
    };
    // Run in order on one integrator, as each row builds on the one before. The second adds 1 s at
    // 60 rpm, so one revolution and 1024 ticks; the third has the same time point, so only the
    // power bytes change.
    const Case cases[] = {
        {16384250ms, {300, 240}, 65537, 16777472, {0x20, 0x00, 0x2C, 0x01, 0x01, 0x00, 0x00, 0x01}},
        {16385250ms, {300, 60}, 65538, 16778496, {0x20, 0x00, 0x2C, 0x01, 0x02, 0x00, 0x00, 0x05}},
        {16385250ms, {310, 60}, 65538, 16778496, {0x20, 0x00, 0x36, 0x01, 0x02, 0x00, 0x00, 0x05}},
    };
    for (const Case& c : cases) {
        const CrankIntegrator::Measurement m = crank.add(c.event, start + c.at);
        // Exact comparison of doubles is fine here: the expected values are whole numbers far
        // below 2^53.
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
    // The estimate is taken when previous < estimate <= now. So 2816 at now 2816 stays, while 1024
    // after a previous end of 1024 gives way to now. A NaN fails both comparisons and must end up
    // at now as well.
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
    // The fraction goes first, then the remainder is brought into 0 to 65535: -500.3 becomes -500
    // and then 65036. 1e300 gives 0 without being a special case, since a double that large is a
    // multiple of 65536; casting it straight to an integer type would be undefined.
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
}  // namespace bridge
