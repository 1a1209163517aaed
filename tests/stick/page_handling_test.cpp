// What the listening stick logs and hands on for each kind of broadcast.

#include "stick/page_handling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/ant_frames.h"
#include "support/child_process.h"
#include "support/output_capture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::page;
using testsupport::plainBroadcast;
using testsupport::powerPage;

// Serves here as the type of a device that is not a power sensor.
constexpr std::uint8_t heartRateType = 120;

// Keeps the power readings only. Events are copied in the order they are handed on, so the list
// can be checked after the call.
class RecordingSink : public stick::ReadingSink {
  public:
    void reading(const stick::Event& e) override { events.push_back(e); }
    std::vector<stick::Event> events;
};

// One row is a single packet given to a sensor choice that has heard nothing before.
struct FilterCase {
    const char* name;
    ant::Packet packet;
    // 0 means no choice: the first power sensor heard is followed. Any other number lets in that
    // device alone.
    std::uint32_t chosen;
    // The list is compared as a whole and in order, so an empty one means that nothing may be
    // logged.
    std::vector<std::string> log;       // without timestamps
    std::optional<stick::Event> event;  // what is handed on
};

// It has to stand in the same namespace as the type for gtest to find it; otherwise the row is
// shown as a dump of bytes.
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class ListenerFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(ListenerFilter, LogsAndHandsOnAsExpected) {
    const FilterCase& c = GetParam();
    const ant::BroadcastMessage msg(c.packet);
    RecordingSink sink;
    // Must start before the page is handled, as only output written from here until finish() is
    // compared.
    testsupport::StdoutCapture capture;
    // A clock that stands still will do, since a single page never has to wait for a silence to
    // pass.
    stick::FollowedSensor followed([] { return common::Clock::time_point{}; });
    // Called without a heart-rate follower, so a strap's page is treated like that of any other
    // device.
    stick::handleBroadcast(msg, c.chosen, sink, followed);
    EXPECT_EQ(testsupport::logMessages(capture.finish()), c.log);
    // Has to stop the test on a mismatch, because the checks below read events[0], which does not
    // exist in an empty list.
    ASSERT_EQ(sink.events.size(), c.event.has_value() ? 1u : 0u);
    if (c.event) {
        EXPECT_EQ(sink.events[0].Power, c.event->Power);
        EXPECT_EQ(sink.events[0].Cadence, c.event->Cadence);
    }
}

// A chosen number brings no "following" line, as there is nothing to announce. 0x100000 is one
// more than 0xFFFFF, and its low twenty bits are all 0: cut down to twenty bits it would turn into
// "any device" and let the page in. Page 0x90 is 0x10 with bit seven set, and still counts as a
// power page. A cadence of 0xFF is logged as 255 rpm but handed on as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerFilter,
    testing::Values(
        FilterCase{"AnyDevice",
                   powerPage(332340, 300, 90),
                   0,
                   {"ant: following power sensor 332340, the first one heard; choose one with "
                    "--device",
                    "ant: 332340: power: 300W  cadence: 90 rpm"},
                   stick::Event{300, 90}},
        FilterCase{"ChosenDevice",
                   powerPage(12345, 1500, 110),
                   12345,
                   {"ant: 12345: power: 1500W  cadence: 110 rpm"},
                   stick::Event{1500, 110}},
        FilterCase{"OtherDeviceOfAnyType",
                   page(999, heartRateType, 0x04),
                   12345,
                   {"ant: received msg from ignored device 999"},
                   std::nullopt},
        FilterCase{"ChosenNumberBeyondTwentyBits",
                   powerPage(0xFFFFF, 300, 90),
                   0x100000,
                   {"ant: received msg from ignored device 1048575"},
                   std::nullopt},
        FilterCase{"OtherType", page(12345, ant::DEVICE_TYPE_FE, 0x10), 12345, {}, std::nullopt},
        FilterCase{"OtherPage", page(12345, ant::DEVICE_TYPE_POWER, 0x12), 0, {}, std::nullopt},
        FilterCase{"PageWithBitSevenSet",
                   powerPage(12345, 250, 85, 0x90),
                   0,
                   {"ant: following power sensor 12345, the first one heard; choose one with "
                    "--device",
                    "ant: 12345: power: 250W  cadence: 85 rpm"},
                   stick::Event{250, 85}},
        FilterCase{"ShortBroadcast",
                   plainBroadcast(),
                   0,
                   {"ant: skipped short broadcast of 13 bytes"},
                   std::nullopt},
        FilterCase{"CadenceNotAvailable",
                   powerPage(54321, 180, 0xFF),
                   0,
                   {"ant: following power sensor 54321, the first one heard; choose one with "
                    "--device",
                    "ant: 54321: power: 180W  cadence: 255 rpm"},
                   stick::Event{180, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

// Pages at the times they come, from a start at 0.
struct Heard {
    // Measured from the start, not from the page before, so the times in a row have to rise.
    std::chrono::milliseconds at;
    ant::Packet packet;
};

// One row is a whole sequence heard by the same listener. It has fewer watts than pages when some
// pages are ignored.
struct FollowCase {
    const char* name;
    std::uint32_t chosen;
    std::vector<Heard> pages;
    std::vector<std::string> log;  // without timestamps
    std::vector<int> watts;        // the readings handed on
};

void PrintTo(const FollowCase& c, std::ostream* os) {
    *os << c.name;
}

class Following : public testing::TestWithParam<FollowCase> {};

TEST_P(Following, HandsOnOnePowerSensorAndLogsEachChoice) {
    const FollowCase& c = GetParam();
    common::Clock::time_point now{};
    // One object for all pages of the row: it carries which sensor is followed, and since when it
    // has been silent, from one page to the next. It reads now by reference, so now is declared
    // first.
    stick::FollowedSensor followed([&now] { return now; });
    RecordingSink sink;
    testsupport::StdoutCapture capture;
    for (const Heard& h : c.pages) {
        // Set before the page is handled, because the silence is judged by the clock at that
        // moment.
        now = common::Clock::time_point{} + h.at;
        stick::handleBroadcast(ant::BroadcastMessage(h.packet), c.chosen, sink, followed);
    }
    EXPECT_EQ(testsupport::logMessages(capture.finish()), c.log);
    std::vector<int> watts;
    // Only the watts are compared, which is enough to tell whose pages came through; the cadence
    // is checked in the single-page table above.
    for (const stick::Event& e : sink.events) {
        watts.push_back(e.Power);
    }
    EXPECT_EQ(watts, c.watts);
}

// Expected only when no device was chosen, and once in a row: a later change of sensor has its own
// line, "silent for 30s, following".
const std::string follows12345 =
    "ant: following power sensor 12345, the first one heard; choose one with --device";
// Once a sensor is followed, this is expected for each page of the other power sensor, even one
// that is not a power page. Before that, such a page is passed over without a line.
const std::string ignored54321 = "ant: received msg from ignored device 54321";

// The limit includes its edge: after a power page at 0 ms, another sensor is ignored at 29'999 ms
// and followed at 30'000 ms. Only power pages of the followed sensor restart the wait: with one at
// 20 s, the other is at 49'999 ms still 1 ms too early. Silence alone changes nothing, as it takes
// another sensor's power page to move the choice; that is why a sensor that returns after 5 min
// with none heard in between goes on without a new line. A chosen device is kept however long it
// is silent.
INSTANTIATE_TEST_SUITE_P(
    Cases, Following,
    testing::Values(
        FollowCase{"TheFirstHeardIsFollowedAndEveryPageOfAnotherPowerSensorIgnored",
                   0,
                   {{0ms, powerPage(12345, 100, 60)},
                    {10ms, powerPage(54321, 200, 70)},
                    {20ms, page(777, heartRateType, 0x10)},
                    {30ms, page(54321, ant::DEVICE_TYPE_POWER, 0x12)},
                    {250ms, powerPage(12345, 110, 60)},
                    {260ms, page(12345, ant::DEVICE_TYPE_POWER, 0x12)}},
                   {follows12345, "ant: 12345: power: 100W  cadence: 60 rpm", ignored54321,
                    ignored54321, "ant: 12345: power: 110W  cadence: 60 rpm"},
                   {100, 110}},
        // A sensor that sends no power page (another page of the profile) is
        // not followed: it would hand nothing on.
        FollowCase{"OnlyAPowerPageStartsTheFollowing",
                   0,
                   {{0ms, page(54321, ant::DEVICE_TYPE_POWER, 0x20)},
                    {10ms, powerPage(12345, 100, 60)},
                    {20ms, page(54321, ant::DEVICE_TYPE_POWER, 0x20)}},
                   {follows12345, "ant: 12345: power: 100W  cadence: 60 rpm", ignored54321},
                   {100}},
        FollowCase{"AnotherIsFollowedOnceTheFollowedOneIsSilentFor30s",
                   0,
                   {{0ms, powerPage(12345, 100, 60)},
                    {29'999ms, powerPage(54321, 200, 70)},
                    {30'000ms, powerPage(54321, 210, 70)},
                    {30'100ms, powerPage(12345, 120, 60)},
                    {30'200ms, powerPage(54321, 220, 70)}},
                   {follows12345, "ant: 12345: power: 100W  cadence: 60 rpm", ignored54321,
                    "ant: power sensor 12345 silent for 30s, following 54321",
                    "ant: 54321: power: 210W  cadence: 70 rpm",
                    "ant: received msg from ignored device 12345",
                    "ant: 54321: power: 220W  cadence: 70 rpm"},
                   {100, 210, 220}},
        FollowCase{"EachPowerPageOfTheFollowedOneStartsItsSilenceAfresh",
                   0,
                   {{0ms, powerPage(12345, 100, 60)},
                    {20s, powerPage(12345, 110, 60)},
                    {40s, powerPage(54321, 200, 70)},
                    {49'999ms, powerPage(54321, 200, 70)}},
                   {follows12345, "ant: 12345: power: 100W  cadence: 60 rpm",
                    "ant: 12345: power: 110W  cadence: 60 rpm", ignored54321, ignored54321},
                   {100, 110}},
        // Its other pages do not count: silence is no power page.
        FollowCase{"OtherPagesOfTheFollowedOneDoNotKeepItFollowed",
                   0,
                   {{0ms, powerPage(12345, 100, 60)},
                    {15s, page(12345, ant::DEVICE_TYPE_POWER, 0x12)},
                    {30s, powerPage(54321, 200, 70)}},
                   {follows12345, "ant: 12345: power: 100W  cadence: 60 rpm",
                    "ant: power sensor 12345 silent for 30s, following 54321",
                    "ant: 54321: power: 200W  cadence: 70 rpm"},
                   {100, 200}},
        FollowCase{"ASilentSensorHeardAgainBeforeAnyOtherIsStillFollowed",
                   0,
                   {{0ms, powerPage(12345, 100, 60)}, {5min, powerPage(12345, 130, 60)}},
                   {follows12345, "ant: 12345: power: 100W  cadence: 60 rpm",
                    "ant: 12345: power: 130W  cadence: 60 rpm"},
                   {100, 130}},
        FollowCase{"TheFirstOneIsFollowedAgainOnceTheSecondIsSilent",
                   0,
                   {{0ms, powerPage(12345, 100, 60)},
                    {30s, powerPage(54321, 200, 70)},
                    {61s, powerPage(12345, 140, 60)}},
                   {follows12345, "ant: 12345: power: 100W  cadence: 60 rpm",
                    "ant: power sensor 12345 silent for 30s, following 54321",
                    "ant: 54321: power: 200W  cadence: 70 rpm",
                    "ant: power sensor 54321 silent for 30s, following 12345",
                    "ant: 12345: power: 140W  cadence: 60 rpm"},
                   {100, 200, 140}},
        FollowCase{"AChosenDeviceIsNeverLeft",
                   12345,
                   {{0ms, powerPage(12345, 100, 60)}, {31s, powerPage(54321, 200, 70)}},
                   {"ant: 12345: power: 100W  cadence: 60 rpm", ignored54321},
                   {100}},
        FollowCase{"AChosenDeviceThatIsNeverHeardLetsNoOtherIn",
                   12345,
                   {{0ms, powerPage(54321, 200, 70)}, {31s, powerPage(54321, 200, 70)}},
                   {ignored54321, ignored54321},
                   {}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
