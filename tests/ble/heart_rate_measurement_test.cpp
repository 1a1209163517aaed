/*
 * Checks a heart rate on its way from an event to the characteristic's value and a log line.
 * encodeHeartRate lays out the bytes; HeartRateNotifier hands them to the write function it was
 * built with and logs the outcome. The notifier tests pass in a lambda that records or refuses the
 * write, and capture stdout to compare the complete list of log messages.
 */
#include "ble/heart_rate_measurement.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ble/notifier.h"
#include "support/child_process.h"
#include "support/output_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct EncodeCase {
    const char* name;
    std::uint8_t bpm;
    // In 1/1024 s, oldest first; they go into the value unscaled.
    std::vector<std::uint16_t> intervals;
    Bytes value;
};

void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.name;
}

class EncodeHeartRate : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeHeartRate, GivesFlagsTheRateInEightBitsAndTheIntervalsThatFit) {
    const EncodeCase& c = GetParam();
    const ble::HeartRateValue got = ble::encodeHeartRate(c.bpm, c.intervals);
    EXPECT_EQ(Bytes(got.value().begin(), got.value().end()), c.value);
}

// The first byte is 0x10 when intervals follow and 0x00 when none do. Each interval takes two
// bytes, low byte first: 432 is 0x01B0 and goes out as B0 01. With two bytes for flags and rate,
// nine intervals make 2 + 9 * 2 = 20, so the 10 and 11 of the last case are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeHeartRate,
    testing::Values(
        EncodeCase{"RateAlone", 142, {}, {0x00, 0x8E}},
        EncodeCase{"OneInterval", 142, {432}, {0x10, 0x8E, 0xB0, 0x01}},
        EncodeCase{
            "TwoIntervalsOldestFirst", 140, {430, 434}, {0x10, 0x8C, 0xAE, 0x01, 0xB2, 0x01}},
        EncodeCase{"TheWholeRangeOfEach", 255, {65535, 1}, {0x10, 0xFF, 0xFF, 0xFF, 0x01, 0x00}},
        // 20 bytes on the smallest ATT MTU: nine intervals, the later ones left out.
        EncodeCase{"NoMoreThanTheSmallestMtuCarries",
                   60,
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                   {0x10, 60, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

struct NotifyCase {
    const char* name;
    // Holds the rate, the number of intervals and an array of two; entries past the number are not
    // sent or logged.
    stick::HeartRateEvent event;
    Bytes value;
    std::string line;
};

void PrintTo(const NotifyCase& c, std::ostream* os) {
    *os << c.name;
}

class HeartRateNotifierLine : public testing::TestWithParam<NotifyCase> {};

// The intervals in seconds to the millisecond, rounded: 432/1024 s is 0.421875 s.
TEST_P(HeartRateNotifierLine, EmitsTheValueAndLogsTheRateAndIntervals) {
    std::vector<Bytes> writes;
    testsupport::StdoutCapture capture;
    ble::HeartRateNotifier notifier([&](std::span<const std::uint8_t> value) {
        // The span is just a view of the notifier's bytes, so they are copied to be compared after
        // the call.
        writes.emplace_back(value.begin(), value.end());
        return common::Status{};
    });
    notifier.heartRate(GetParam().event);
    EXPECT_EQ(testsupport::logMessages(capture.finish()),
              std::vector<std::string>{GetParam().line});
    EXPECT_EQ(writes, std::vector<Bytes>{GetParam().value});
}

// The value keeps the raw 1/1024 s while the line shows seconds: 430 is sent as AE 01 and logged
// as 0.420s, and 65535 / 1024 = 63.99902 is logged as 63.999s.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeartRateNotifierLine,
    testing::Values(NotifyCase{"NoInterval", {142, 0, {}}, {0x00, 0x8E}, "bt: heart rate: 142 bpm"},
                    NotifyCase{"OneInterval",
                               {142, 1, {432, 0}},
                               {0x10, 0x8E, 0xB0, 0x01},
                               "bt: heart rate: 142 bpm  rr: 0.422s"},
                    NotifyCase{"TwoIntervals",
                               {140, 2, {430, 2048}},
                               {0x10, 0x8C, 0xAE, 0x01, 0x00, 0x08},
                               "bt: heart rate: 140 bpm  rr: 0.420s 2.000s"},
                    NotifyCase{"LongestInterval",
                               {1, 1, {65535, 0}},
                               {0x10, 0x01, 0xFF, 0xFF},
                               "bt: heart rate: 1 bpm  rr: 63.999s"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(HeartRateNotifier, LogsAFailedWriteAndDropsWhilePaused) {
    int writes = 0;
    testsupport::StdoutCapture capture;
    ble::HeartRateNotifier notifier([&](std::span<const std::uint8_t>) {
        ++writes;
        // Each write fails, which must not stop the notifier: the failure is logged first and the
        // rate line still follows.
        return common::Status(common::Error("dbus: the connection is closed"));
    });
    notifier.heartRate({150, 0, {}});
    notifier.pause();
    // Paused, so this rate is neither written nor logged, and resume() does not send it later.
    notifier.heartRate({151, 0, {}});
    notifier.resume();
    notifier.heartRate({152, 0, {}});
    EXPECT_EQ(testsupport::logMessages(capture.finish()),
              (std::vector<std::string>{
                  "bt: failed to write heart rate characteristic: dbus: the connection is closed",
                  "bt: heart rate: 150 bpm",
                  "bt: failed to write heart rate characteristic: dbus: the connection is closed",
                  "bt: heart rate: 152 bpm"}));
    // The writes for 150 and 152; the count shows that the paused 151 did not reach the write
    // function at all.
    EXPECT_EQ(writes, 2);
}

}  // namespace
