/*
 * Checks the reset of a stick and the wait for its start-up message that follows. Each case
 * scripts how the stick meets the one write, then compares the status, the log lines and the bytes
 * written. The cases separate three outcomes: a start-up message means success, a stick that stays
 * silent means success with a log line, and read or write errors are returned.
 */
#include "bridge/ant_reset.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/ant_frames.h"
#include "support/child_process.h"
#include "support/output_capture.h"
#include "support/scripted_stick.h"

namespace {

using testsupport::ScriptedStick;
using testsupport::StickItem;

struct ResetCase {
    const char* name;
    std::optional<common::Error> writeError;
    std::vector<StickItem> answer;
    std::string error;  // empty: success
    std::vector<std::string> log;
    bool writeHangs = false;  // the stick never takes the reset message
};

void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << c.name;
}

class ResetAndWait : public testing::TestWithParam<ResetCase> {};

TEST_P(ResetAndWait, WaitsForTheStartupMessage) {
    const ResetCase& c = GetParam();
    ScriptedStick stick;
    // The script must be in place before the reset is sent. A hanging write comes before
    // writeError, and the answer is queued only when the write succeeds.
    if (c.writeHangs) {
        stick.hangNextWrite();
    } else if (c.writeError) {
        stick.failNextWrite(*c.writeError);
    } else {
        stick.answerNextWrite(c.answer);
    }
    testsupport::StdoutCapture capture;
    common::Status status = bridge::resetAndWait(stick);
    // The capture is ended before the checks that follow, so that their own output is not taken
    // for log lines.
    EXPECT_EQ(testsupport::logMessages(capture.finish()), c.log);
    // One reset message and no retry, also when the write fails or hangs: the attempt is recorded
    // in those cases too.
    EXPECT_EQ(stick.writes(),
              (std::vector<std::vector<std::uint8_t>>{{0xA4, 0x01, 0x4A, 0x00, 0xEF}}));
    if (c.error.empty()) {
        EXPECT_TRUE(status) << status.error().text();
    } else {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text(), c.error);
    }
}

const std::string noStartup = "ant: no start-up message from the stick within 2s, going on";

// Other messages ahead of the start-up message are passed over, but a stray byte or a bad checksum
// ends the wait with its error. Silence after a reset that was taken is logged and tolerated,
// whereas a reset never taken is an error, though both speak of 2s.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResetAndWait,
    testing::Values(
        ResetCase{"StartupAfterStaleMessages",
                  std::nullopt,
                  {StickItem::message(testsupport::powerPage(1, 100, 80)),
                   StickItem::message(testsupport::channelResponse(0x5B)),
                   StickItem::bytesOf({0xA4, 0x01, 0x6F, 0x20, 0xEA})},
                  "",
                  {}},
        ResetCase{"StrayByteBeforeTheStartup",
                  std::nullopt,
                  {StickItem::bytesOf({0x55}), StickItem::message(testsupport::startupMessage())},
                  "expected TX SYNC, got 55",
                  {}},
        ResetCase{"BadChecksum",
                  std::nullopt,
                  {StickItem::message(testsupport::withBadChecksum(testsupport::startupMessage()))},
                  "invalid checksum",
                  {}},
        ResetCase{"NoStartupMessage", std::nullopt, {}, "", {noStartup}},
        ResetCase{"StaleBroadcastsThenSilence",
                  std::nullopt,
                  {StickItem::message(testsupport::powerPage(1, 100, 80)), StickItem::silence()},
                  "",
                  {noStartup}},
        ResetCase{"StreamError",
                  std::nullopt,
                  {StickItem::failure(common::Error("transfer failed"))},
                  "transfer failed",
                  {}},
        ResetCase{"ResetNeverTaken",
                  std::nullopt,
                  {},
                  "no answer from the stick to system reset within 2s",
                  {},
                  true},
        ResetCase{"WriteError",
                  common::Error("libusb: no device [code -4]"),
                  {},
                  "libusb: no device [code -4]",
                  {}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
