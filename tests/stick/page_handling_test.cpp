// What the listening stick logs and hands on for each kind of broadcast.

#include "stick/page_handling.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/ant_frames.h"
#include "support/child_process.h"
#include "support/output_capture.h"

namespace {

using testsupport::page;
using testsupport::plainBroadcast;
using testsupport::powerPage;

constexpr std::uint8_t heartRateType = 120;

class RecordingSink : public stick::ReadingSink {
  public:
    void reading(const stick::Event& e) override { events.push_back(e); }
    std::vector<stick::Event> events;
};

struct FilterCase {
    const char* name;
    ant::Packet packet;
    std::uint32_t chosen;
    std::vector<std::string> log;       // without timestamps
    std::optional<stick::Event> event;  // what is handed on
};

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class ListenerFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(ListenerFilter, LogsAndHandsOnAsExpected) {
    const FilterCase& c = GetParam();
    const ant::BroadcastMessage msg(c.packet);
    RecordingSink sink;
    testsupport::StdoutCapture capture;
    stick::HeardSensors heard;
    stick::handleBroadcast(msg, c.chosen, sink, heard);
    EXPECT_EQ(testsupport::logMessages(capture.finish()), c.log);
    ASSERT_EQ(sink.events.size(), c.event.has_value() ? 1u : 0u);
    if (c.event) {
        EXPECT_EQ(sink.events[0].Power, c.event->Power);
        EXPECT_EQ(sink.events[0].Cadence, c.event->Cadence);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerFilter,
    testing::Values(
        FilterCase{"AnyDevice",
                   powerPage(332340, 300, 90),
                   0,
                   {"ant: 332340: power: 300W  cadence: 90 rpm"},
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
                   {"ant: 12345: power: 250W  cadence: 85 rpm"},
                   stick::Event{250, 85}},
        FilterCase{"ShortBroadcast",
                   plainBroadcast(),
                   0,
                   {"ant: skipped short broadcast of 13 bytes"},
                   std::nullopt},
        FilterCase{"CadenceNotAvailable",
                   powerPage(54321, 180, 0xFF),
                   0,
                   {"ant: 54321: power: 180W  cadence: 255 rpm"},
                   stick::Event{180, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

// The several-sensors lines among the log of these pages.
std::vector<std::string> severalLines(const std::vector<ant::Packet>& pages, std::uint32_t chosen) {
    RecordingSink sink;
    stick::HeardSensors heard;
    testsupport::StdoutCapture capture;
    for (const auto& p : pages) {
        stick::handleBroadcast(ant::BroadcastMessage(p), chosen, sink, heard);
    }
    std::vector<std::string> lines;
    for (auto& line : testsupport::logMessages(capture.finish())) {
        if (line.starts_with("ant: several")) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(HandleBroadcast, TellsOnceForEachNewPowerSensorBesideOthers) {
    const std::vector<ant::Packet> pages{
        powerPage(12345, 100, 60),      powerPage(12345, 100, 60),
        page(777, heartRateType, 0x10),  // not a power sensor
        powerPage(54321, 200, 70),      powerPage(12345, 100, 60),
        powerPage(54321, 200, 70),      powerPage(1048575, 90, 50),
        powerPage(54321, 200, 70),      powerPage(1048575, 90, 50)};
    EXPECT_EQ(severalLines(pages, 0),
              (std::vector<std::string>{
                  "ant: several power sensors heard: 12345, 54321; follow one with --device",
                  "ant: several power sensors heard: 12345, 54321, 1048575; follow one with "
                  "--device"}));
    EXPECT_EQ(severalLines(pages, 12345), std::vector<std::string>{});
}

TEST(HandleBroadcast, SensorsBeyondTheRoomAreNotReported) {
    std::vector<ant::Packet> pages;
    for (std::uint32_t n = 1; n <= stick::HeardSensors::room + 3; ++n) {
        pages.push_back(powerPage(1048575 - n, 100, 60));
        pages.push_back(powerPage(1048575 - n, 100, 60));
    }
    auto lines = severalLines(pages, 0);
    ASSERT_EQ(lines.size(), stick::HeardSensors::room - 1);
    std::string all = "ant: several power sensors heard: ";
    for (std::uint32_t n = 1; n <= stick::HeardSensors::room; ++n) {
        all += (n == 1 ? "" : ", ") + std::to_string(1048575 - n);
    }
    EXPECT_EQ(lines.back(), all + "; follow one with --device");
}

}  // namespace
