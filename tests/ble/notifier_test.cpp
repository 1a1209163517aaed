#include "ble/notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "support/child_process.h"
#include "support/output_capture.h"

namespace ble {
namespace {

using namespace std::chrono_literals;
using Clock = common::Clock;
using Bytes = std::vector<std::uint8_t>;

// One reading as the ANT side hands it over.
struct Event {
    std::uint16_t Power = 0;
    std::uint8_t Cadence = 0;
};

struct Step {
    std::chrono::nanoseconds at;  // since the loop started
    Event event;
    Bytes payload;
    std::string line;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// Every event takes 1.5 ms from its time point to the end of its write.
constexpr auto processing = 1500us;

// Readings handed out in order: the start, then each event's time point and
// the end of its write.
class ScriptedClock {
  public:
    explicit ScriptedClock(const std::vector<Step>& steps) {
        readings_.push_back(origin_);
        for (const Step& step : steps) {
            readings_.push_back(origin_ + step.at);
            readings_.push_back(origin_ + step.at + processing);
        }
    }
    Clock::time_point operator()() {
        if (readings_.empty()) {
            ADD_FAILURE() << "clock read more often than twice per event";
            return origin_;
        }
        Clock::time_point t = readings_.front();
        readings_.pop_front();
        return t;
    }

  private:
    Clock::time_point origin_ = Clock::time_point(1000h);
    std::deque<Clock::time_point> readings_;
};

struct Outcome {
    std::vector<Bytes> writes;
    std::vector<std::string> lines;
};

Outcome runNotifier(const std::vector<Step>& steps, const Notifier::Emit* emit = nullptr) {
    ScriptedClock clock(steps);
    Outcome run;
    testsupport::StdoutCapture capture;
    Notifier notifier(std::ref(clock), [&](std::span<const std::uint8_t> value) {
        run.writes.emplace_back(value.begin(), value.end());
        return emit ? (*emit)(value) : common::Status{};
    });
    for (const Step& step : steps) {
        notifier.reading(step.event.Power, step.event.Cadence);
    }
    run.lines = testsupport::logMessages(capture.finish());
    return run;
}

std::string perEvent(int watts, const char* rpm, const char* revs, const char* lastRevTime) {
    return std::string("bt: watts: ") + std::to_string(watts) + "  rpm: " + rpm +
           "  completedRevs: " + revs + "  lastRevTime: " + lastRevTime + " processingTime: 1.5ms";
}

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

class PowerNotifier : public ::testing::TestWithParam<Scenario> {};

TEST_P(PowerNotifier, WritesAndLogsOneMeasurementPerEvent) {
    const Scenario& scenario = GetParam();
    Outcome run = runNotifier(scenario.steps);

    std::vector<Bytes> payloads;
    std::vector<std::string> lines;
    for (const Step& step : scenario.steps) {
        payloads.push_back(step.payload);
        lines.push_back(step.line);
    }
    EXPECT_EQ(run.writes, payloads);
    EXPECT_EQ(run.lines, lines);
}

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
                      Scenario{"NoReadingNothingWrittenNorLogged", {}}),
    [](const ::testing::TestParamInfo<Scenario>& param) { return std::string(param.param.name); });

TEST(PowerNotifier, LogsAFailedWriteBeforeTheEventLineAndCarriesOn) {
    std::vector<Step> steps = {
        {1s, {100, 60}, {0x20, 0x00, 0x64, 0x00, 0x01, 0x00, 0x00, 0x04}, ""},
        {2s, {100, 60}, {0x20, 0x00, 0x64, 0x00, 0x02, 0x00, 0x00, 0x08}, ""},
    };
    int calls = 0;
    Notifier::Emit failFirst = [&](std::span<const std::uint8_t>) {
        return ++calls == 1 ? common::Status(common::Error("dbus: connection closed"))
                            : common::Status{};
    };
    Outcome run = runNotifier(steps, &failFirst);

    EXPECT_EQ(run.writes, (std::vector<Bytes>{steps[0].payload, steps[1].payload}));
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "bt: failed to write power characteristic: dbus: connection closed",
                             perEvent(100, "60", "1", "1024"),
                             perEvent(100, "60", "2", "2048"),
                         }));
}

// Bluetooth goes away before some readings and comes back before others.
TEST(PowerNotifier, WhileBluetoothIsAwayCountsRevolutionsButWritesNothingAndSaysSoOnceASecond) {
    enum class Change { None, Away, Back };
    struct At {
        std::chrono::nanoseconds at;
        Event event;
        Change change = Change::None;
    };
    const std::vector<At> script = {
        {1s, {100, 60}},  {2s, {110, 120}, Change::Away},    {2500ms, {111, 120}},
        {3s, {112, 120}}, {3500ms, {130, 60}, Change::Back}, {4s, {140, 60}, Change::Away},
    };
    // The clock stands at each reading's time point, and 1.5 ms later after a write.
    const Clock::time_point origin(1000h);
    Clock::time_point now = origin;
    std::vector<Bytes> writes;
    testsupport::StdoutCapture capture;
    Notifier notifier([&] { return now; },
                      [&](std::span<const std::uint8_t> value) {
                          writes.emplace_back(value.begin(), value.end());
                          now += processing;
                          return common::Status{};
                      });
    for (const At& step : script) {
        if (step.change == Change::Away) {
            notifier.pause();
        } else if (step.change == Change::Back) {
            notifier.resume();
        }
        now = origin + step.at;
        notifier.reading(step.event.Power, step.event.Cadence);
    }
    std::vector<std::string> lines = testsupport::logMessages(capture.finish());

    // The crank keeps turning while away: 1 + 2 + 1 + 1 revolutions at the
    // cadences of the dropped readings, then half of one.
    EXPECT_EQ(writes, (std::vector<Bytes>{{0x20, 0x00, 0x64, 0x00, 0x01, 0x00, 0x00, 0x04},
                                          {0x20, 0x00, 0x82, 0x00, 0x05, 0x00, 0x00, 0x0C}}));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         perEvent(100, "60", "1", "1024"),
                         "bt: waiting for Bluetooth, readings dropped so far: 1",
                         "bt: waiting for Bluetooth, readings dropped so far: 3",
                         perEvent(130, "60", "5", "3072"),
                         "bt: waiting for Bluetooth, readings dropped so far: 1",
                     }));
}

}  // namespace
}  // namespace ble
