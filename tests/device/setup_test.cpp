#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ant/framer.h"
#include "device/device.h"
#include "support/ant_frames.h"
#include "support/scripted_stick.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::channelResponse;
using testsupport::ScriptedStick;
using testsupport::StickItem;

// Appends the XOR of all bytes, the leading A4 included. For A4 01 5B 00 that is A4 ^ 01 = A5,
// then A5 ^ 5B = FE, and the zero changes nothing: the last frame of the list below.
Bytes withChecksum(Bytes b) {
    std::uint8_t sum = 0;
    for (auto x : b) {
        sum ^= x;
    }
    b.push_back(sum);
    return b;
}

// The exact frames in sending order: A4, payload length, message id, payload, checksum. The key
// bytes come from a build setting, so only that frame's checksum is computed; the others are
// written out.
std::vector<Bytes> scanModeOnTheWire() {
    Bytes key{0xA4, 0x09, 0x46, 0x00, BRIDGE_ANT_NETWORK_KEY_BYTES};
    return {
        withChecksum(key),
        {0xA4, 0x03, 0x42, 0x00, 0x40, 0x00, 0xA5},
        {0xA4, 0x05, 0x51, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0},
        {0xA4, 0x02, 0x45, 0x00, 0x39, 0xDA},
        {0xA4, 0x01, 0x66, 0x01, 0xC2},
        {0xA4, 0x01, 0x5B, 0x00, 0xFE},
    };
}

// The message ids in the same order as the frames above. A step's index here is also its index on
// the wire, which the failure cases rely on.
const std::uint8_t configIds[] = {0x46, 0x42, 0x51, 0x45, 0x66, 0x5B};

TEST(StartRxScanModeWait, SendsTheSixMessagesInOrderEachAfterItsAcknowledgement) {
    ScriptedStick stick;
    // Each acknowledgement names the id of the message it answers, so the answers must be queued
    // in sending order.
    for (std::uint8_t id : configIds) {
        stick.answerNextWrite({StickItem::message(channelResponse(id))});
    }
    auto setup = device::StartRxScanModeWait(stick);
    ASSERT_TRUE(setup);
    EXPECT_EQ(stick.writes(), scanModeOnTheWire());
    EXPECT_TRUE(setup->nonZeroCodes.empty());
}

// One way for a single step to go wrong. The failing step either hangs, fails to write or gets the
// given answer, tried in that order; an empty answer means the stick stays silent.
struct SetupFailure {
    const char* name;
    int failingStep;  // 0-based; the answers before it are good
    std::optional<common::Error> writeError;
    std::vector<StickItem> answer;
    std::string error;  // empty: the sequence succeeds
    common::Error::Kind kind = common::Error::Kind::Other;
    std::vector<std::string> codes = {};  // "message code" of each non-zero response code
    bool writeHangs = false;              // the stick never takes the failing message
};

// Flattens the codes into text so that a mismatch is readable. They are printed in decimal: 0x28
// becomes "40".
std::vector<std::string> codesOf(const device::ScanModeSetup& setup) {
    std::vector<std::string> out;
    for (const auto& c : setup.nonZeroCodes) {
        out.push_back(std::string(c.message) + " " + std::to_string(c.code));
    }
    return out;
}

// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes.
void PrintTo(const SetupFailure& c, std::ostream* os) {
    *os << c.name;
}

class StartRxScanModeWaitAnswers : public testing::TestWithParam<SetupFailure> {};

TEST_P(StartRxScanModeWaitAnswers, StopAtTheFirstFailureWithItsText) {
    const SetupFailure& c = GetParam();
    ScriptedStick stick;
    // Steps after the failing one get good answers as well. If the sequence wrongly went on, it
    // would show as extra recorded writes and not as a timeout.
    for (int i = 0; i < 6; ++i) {
        if (i != c.failingStep) {
            stick.answerNextWrite({StickItem::message(channelResponse(configIds[i]))});
        } else if (c.writeHangs) {
            stick.hangNextWrite();
        } else if (c.writeError) {
            stick.failNextWrite(*c.writeError);
        } else {
            stick.answerNextWrite(c.answer);
        }
    }
    auto status = device::StartRxScanModeWait(stick);
    const auto wire = scanModeOnTheWire();
    // An empty error text marks a case that must run through all six messages.
    if (c.error.empty()) {
        ASSERT_TRUE(status);
        EXPECT_EQ(stick.writes(), wire);
        EXPECT_EQ(codesOf(*status), c.codes);
        return;
    }
    // The failing message itself counts as written, even when its write fails or hangs: a failure
    // at step 2 leaves three frames.
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.error);
    EXPECT_EQ(status.error().kind(), c.kind);
    // Nothing after the failing message is sent.
    EXPECT_EQ(stick.writes(), std::vector<Bytes>(wire.begin(), wire.begin() + c.failingStep + 1));
}

// Expected back with text and kind unchanged, so the caller can still tell a lost device from
// other failures.
const common::Error busError("libusb: no device [code -4]", common::Error::Kind::DeviceGone);

// Three rules are easy to miss here. An error code in a proper response is recorded, but the code
// of an RF event is not, although it arrives in the same kind of message. Silence and a write that
// never completes give the same timeout text, naming the step. A stray byte or a bad checksum ends
// the setup, whereas the broadcast pump skips both.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartRxScanModeWaitAnswers,
    testing::Values(
        SetupFailure{"ErrorResponseCodeStillAccepted",
                     2,
                     std::nullopt,
                     {StickItem::message(channelResponse(0x51, 0x28))},
                     "",
                     common::Error::Kind::Other,
                     {"set channel id 40"}},
        SetupFailure{"RfEventCodeIsNoResponseCode",
                     5,
                     std::nullopt,
                     {StickItem::message(channelResponse(ant::MESSAGE_RF, 0x08))},
                     ""},
        SetupFailure{"BroadcastInPlaceOfTheThirdAcknowledgement",
                     2,
                     std::nullopt,
                     {StickItem::message(testsupport::powerPage(1, 100, 80))},
                     "expected 40, got 4E"},
        SetupFailure{"NoAnswerToTheFrequency",
                     3,
                     std::nullopt,
                     {StickItem::silence()},
                     "no answer from the stick to set channel frequency within 2s",
                     common::Error::Kind::TimedOut},
        SetupFailure{"NoAnswerToTheNetworkKey",
                     0,
                     std::nullopt,
                     {},
                     "no answer from the stick to set network key within 2s",
                     common::Error::Kind::TimedOut},
        SetupFailure{"ScanOpenNeverTaken",
                     5,
                     std::nullopt,
                     {},
                     "no answer from the stick to open rx scan mode within 2s",
                     common::Error::Kind::TimedOut,
                     {},
                     true},
        SetupFailure{"WriteFailsAtTheSecondMessage",
                     1,
                     busError,
                     {},
                     "libusb: no device [code -4]",
                     common::Error::Kind::DeviceGone},
        SetupFailure{"BadChecksumOfAnAcknowledgement",
                     4,
                     std::nullopt,
                     {StickItem::message(testsupport::withBadChecksum(channelResponse(0x66)))},
                     "invalid checksum"},
        SetupFailure{"StrayByteBeforeTheLastAcknowledgement",
                     5,
                     std::nullopt,
                     {StickItem::bytesOf({0x55}), StickItem::message(channelResponse(0x5B))},
                     "expected TX SYNC, got 55"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StartRxScanModeWait, ReturnsEveryNonZeroResponseCodeInOrderAndGoesOn) {
    ScriptedStick stick;
    // The last message gets a different code, 0x15 or 21 in decimal, so the result shows that each
    // code is kept with its own message.
    for (std::uint8_t id : configIds) {
        stick.answerNextWrite(
            {StickItem::message(channelResponse(id, id == ant::OPEN_RX_SCAN_MODE ? 0x15 : 0x28))});
    }
    auto setup = device::StartRxScanModeWait(stick);
    ASSERT_TRUE(setup);
    EXPECT_EQ(stick.writes(), scanModeOnTheWire());
    EXPECT_EQ(codesOf(*setup),
              (std::vector<std::string>{"set network key 40", "assign channel 40",
                                        "set channel id 40", "set channel frequency 40",
                                        "enable extended messages 40", "open rx scan mode 21"}));
}

TEST(ExpectMessageClass, ReturnsThePacketBesideTheWrongClassError) {
    ScriptedStick stick;
    stick.play(StickItem::message(testsupport::startupMessage()));
    ant::Framer framer;
    ant::ReadResult r = device::expectMessageClass(stick, framer, ant::MESSAGE_CHANNEL_EVENT);
    ASSERT_TRUE(r.packet);
    EXPECT_EQ(r.packet->Class(), ant::MESSAGE_STARTUP);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "expected 40, got 6F");
}

}  // namespace
