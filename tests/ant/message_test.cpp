#include "ant/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ant/framer.h"
#include "support/ant_frames.h"
#include "support/scripted_stick.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::ScriptedStick;
using testsupport::StickItem;

Bytes bytesOf(const ant::Packet& p) {
    return {p.bytes().begin(), p.bytes().end()};
}

// A4 FF, 255 payload bytes after the class byte, and a correct checksum.
Bytes longest() {
    Bytes b{0xA4, 0xFF, 0x4E};
    for (int i = 0; i < 255; ++i) {
        b.push_back(static_cast<std::uint8_t>(i));
    }
    std::uint8_t sum = 0;
    for (auto x : b) {
        sum ^= x;
    }
    b.push_back(sum);
    return b;
}

struct Expect {
    std::optional<Bytes> packet;  // nullopt: no packet
    std::string error;            // empty: no error
};

struct FramingCase {
    const char* name;
    std::vector<StickItem> stream;
    std::size_t maxReadSize;      // 0: reads as large as asked
    std::vector<Expect> results;  // one per ReadMsg call, in order
};

void PrintTo(const FramingCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadMsgFraming : public testing::TestWithParam<FramingCase> {};

TEST_P(ReadMsgFraming, YieldsTheExpectedPacketsAndErrors) {
    const FramingCase& c = GetParam();
    ScriptedStick stick;
    for (const auto& item : c.stream) {
        stick.play(item);
    }
    stick.setMaxReadSize(c.maxReadSize);
    ant::Framer framer;
    for (std::size_t i = 0; i < c.results.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        ant::ReadResult r = ant::ReadMsg(stick, framer);
        const Expect& want = c.results[i];
        ASSERT_EQ(r.packet.has_value(), want.packet.has_value());
        if (want.packet) {
            EXPECT_EQ(bytesOf(*r.packet), *want.packet);
        }
        if (want.error.empty()) {
            EXPECT_FALSE(r.error.has_value()) << r.error->text();
        } else {
            ASSERT_TRUE(r.error.has_value());
            EXPECT_EQ(r.error->text(), want.error);
        }
    }
    stick.Close();
}

const common::Error endOfStream("EOF", common::Error::Kind::EndOfStream);
const common::Error pipeError("libusb: pipe error [code -9]");

INSTANTIATE_TEST_SUITE_P(
    Examples, ReadMsgFraming,
    testing::Values(
        FramingCase{"StartupMessage",
                    {StickItem::bytesOf({0xA4, 0x01, 0x6F, 0x20, 0xEA})},
                    0,
                    {{Bytes{0xA4, 0x01, 0x6F, 0x20, 0xEA}, ""}}},
        FramingCase{"LengthZeroHasEmptyData",
                    {StickItem::bytesOf({0xA4, 0x00, 0x5B, 0xFF})},
                    0,
                    {{Bytes{0xA4, 0x00, 0x5B, 0xFF}, ""}}},
        FramingCase{
            "Length255ReadsAll259Bytes", {StickItem::bytesOf(longest())}, 0, {{longest(), ""}}},
        FramingCase{"OneByteAtATime",
                    {StickItem::bytesOf({0xA4, 0x01, 0x4A, 0x00, 0xEF})},
                    1,
                    {{Bytes{0xA4, 0x01, 0x4A, 0x00, 0xEF}, ""}}},
        FramingCase{"StrayByteThenResetMessage",
                    {StickItem::bytesOf({0x55, 0xA4, 0x01, 0x4A, 0x00, 0xEF})},
                    0,
                    {{std::nullopt, "expected TX SYNC, got 55"},
                     {Bytes{0xA4, 0x01, 0x4A, 0x00, 0xEF}, ""}}},
        FramingCase{"SyncErrorPrintsTwoUpperCaseDigits",
                    {StickItem::bytesOf({0x0B, 0xAB})},
                    0,
                    {{std::nullopt, "expected TX SYNC, got 0B"},
                     {std::nullopt, "expected TX SYNC, got AB"}}},
        FramingCase{"BadChecksumKeepsPacketThenScansOnAfterItsSyncByte",
                    {StickItem::bytesOf({0xA4, 0x01, 0x4A, 0x00, 0xA5, 0xA4, 0x00, 0x5B, 0xFF})},
                    0,
                    {{Bytes{0xA4, 0x01, 0x4A, 0x00, 0xA5}, "invalid checksum"},
                     {std::nullopt, "expected TX SYNC, got 01"},
                     {std::nullopt, "expected TX SYNC, got 4A"},
                     {std::nullopt, "expected TX SYNC, got 00"},
                     {std::nullopt, "expected TX SYNC, got A5"},
                     {Bytes{0xA4, 0x00, 0x5B, 0xFF}, ""}}},
        FramingCase{"EndAfterLengthByte",
                    {StickItem::bytesOf({0xA4, 0x01}), StickItem::failure(endOfStream)},
                    0,
                    {{std::nullopt, "EOF"}}},
        FramingCase{"EndInsidePayload",
                    {StickItem::bytesOf({0xA4, 0x05, 0x51, 0x00}), StickItem::failure(endOfStream)},
                    0,
                    {{std::nullopt, "EOF"}}},
        FramingCase{"EmptyStream", {StickItem::failure(endOfStream)}, 0, {{std::nullopt, "EOF"}}},
        FramingCase{
            "StreamErrorPassesUnchanged",
            {StickItem::bytesOf({0xA4}), StickItem::failure(pipeError),
             StickItem::bytesOf({0xA4, 0x00, 0x5B, 0xFF})},
            0,
            {{std::nullopt, "libusb: pipe error [code -9]"}, {Bytes{0xA4, 0x00, 0x5B, 0xFF}, ""}}},
        FramingCase{"EmptyDeliveriesAreWaitedThrough",
                    {StickItem::bytesOf({0xA4}), StickItem::bytesOf({}),
                     StickItem::bytesOf({0x00, 0x5B, 0xFF})},
                    0,
                    {{Bytes{0xA4, 0x00, 0x5B, 0xFF}, ""}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ReadMsg, TellsStreamErrorsFromFramingErrors) {
    ScriptedStick stick;
    stick.play({StickItem::bytesOf({0x55}),
                StickItem::message(testsupport::withBadChecksum(testsupport::startupMessage())),
                StickItem::failure(pipeError)});
    ant::Framer framer;
    EXPECT_FALSE(ant::ReadMsg(stick, framer).fromStream);
    auto checksum = ant::ReadMsg(stick, framer);
    EXPECT_FALSE(checksum.fromStream);
    EXPECT_TRUE(ant::InvalidChecksumError().is(*checksum.error));
    // The bad message's bytes after its sync byte are judged again, then the stream fails.
    for (std::size_t i = 1; i < testsupport::startupMessage().size(); ++i) {
        EXPECT_FALSE(ant::ReadMsg(stick, framer).fromStream);
    }
    EXPECT_TRUE(ant::ReadMsg(stick, framer).fromStream);
}

// The stick's bytes as the trainer sends them, after a stray A4 FF: the
// length claims 257 bytes, 14 pages and a piece of the 15th.
TEST(ReadMsg, AStraySyncAndLengthByteCostsNoPageAfterThem) {
    for (bool bounded : {false, true}) {
        for (std::size_t maxRead : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE((bounded ? "ReadMsgWithin, reads of " : "ReadMsg, reads of ") +
                         std::to_string(maxRead));
            ScriptedStick stick;
            stick.setMaxReadSize(maxRead);
            stick.play(StickItem::bytesOf({0xA4, 0xFF}));
            for (std::uint32_t n = 1; n <= 20; ++n) {
                stick.play(StickItem::message(testsupport::powerPage(n, 100, 80)));
            }
            stick.play(StickItem::failure(endOfStream));
            ant::Framer framer;
            std::vector<std::string> errors;
            std::vector<std::uint32_t> devices;
            for (;;) {
                ant::ReadResult r = bounded
                                        ? ant::ReadMsgWithin(stick, framer, std::chrono::seconds(2))
                                        : ant::ReadMsg(stick, framer);
                if (r.fromStream) {
                    EXPECT_EQ(r.error->text(), "EOF");
                    break;
                }
                if (r.ok()) {
                    devices.push_back(ant::BroadcastMessage(*r.packet).DeviceNumber());
                } else {
                    errors.push_back(r.error->text());
                }
            }
            EXPECT_EQ(errors,
                      (std::vector<std::string>{"invalid checksum", "expected TX SYNC, got FF"}));
            std::vector<std::uint32_t> all(20);
            for (std::uint32_t n = 1; n <= 20; ++n) {
                all[n - 1] = n;
            }
            EXPECT_EQ(devices, all);
        }
    }
}

TEST(ReadMsg, AStreamErrorInsideAMessageGivesUpOnlyItsSyncByte) {
    ScriptedStick stick;
    // A stray A4 05 and the start of a page, then the stream fails.
    stick.play({StickItem::bytesOf({0xA4, 0x05}), StickItem::message(testsupport::startupMessage()),
                StickItem::failure(pipeError)});
    ant::Framer framer;
    auto r = ant::ReadMsg(stick, framer);
    EXPECT_TRUE(r.fromStream);
    EXPECT_EQ(r.error->text(), "libusb: pipe error [code -9]");
    EXPECT_FALSE(r.packet);
    // The bytes read after the sync byte are judged again: 05, then the message.
    auto sync = ant::ReadMsg(stick, framer);
    ASSERT_TRUE(sync.error);
    EXPECT_EQ(sync.error->text(), "expected TX SYNC, got 05");
    auto next = ant::ReadMsg(stick, framer);
    ASSERT_TRUE(next.ok()) << next.error->text();
    EXPECT_EQ(bytesOf(*next.packet), bytesOf(testsupport::startupMessage()));
}

TEST(ReadMsgWithin, GivesUpWithTimedOutWhenNoMessageBegins) {
    ScriptedStick stick;
    stick.play({StickItem::silence(), StickItem::message(testsupport::startupMessage())});
    ant::Framer framer;
    auto r = ant::ReadMsgWithin(stick, framer, std::chrono::milliseconds(5));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind(), common::Error::Kind::TimedOut);
    EXPECT_FALSE(r.packet);
    EXPECT_EQ(framer.held(), 0u);
    // Nothing of the message after the silence was taken.
    EXPECT_EQ(bytesOf(*ant::ReadMsg(stick, framer).packet), bytesOf(testsupport::startupMessage()));
}

TEST(ReadMsgWithin, ReadsABegunMessageToItsEndPastTheDeadline) {
    ScriptedStick stick;
    stick.setMaxReadSize(2);
    stick.play({StickItem::message(testsupport::powerPage(1, 100, 80)),
                StickItem::message(testsupport::startupMessage())});
    // The clock jumps past the deadline as soon as the sync byte has been read.
    const auto start = std::chrono::steady_clock::time_point{};
    const ant::Now now = [&] {
        return stick.readCalls() == 0 ? start : start + std::chrono::seconds(3);
    };
    ant::Framer framer;
    auto r = ant::ReadMsgWithin(stick, framer, std::chrono::milliseconds(2000), now);
    ASSERT_TRUE(r.ok()) << r.error->text();
    EXPECT_EQ(bytesOf(*r.packet), bytesOf(testsupport::powerPage(1, 100, 80)));
    // The next reader starts at a message boundary, even with a framer of its own.
    EXPECT_EQ(framer.held(), 0u);
    ant::Framer nextFramer;
    auto next = ant::ReadMsg(stick, nextFramer);
    ASSERT_TRUE(next.ok()) << next.error->text();
    EXPECT_EQ(next.packet->Class(), ant::MESSAGE_STARTUP);
}

TEST(ReadMsgWithin, StickStoppingInsideAMessageIsAStreamErrorNotSilence) {
    ScriptedStick stick;
    stick.play({StickItem::bytesOf({0xA4, 0x01}), StickItem::silence()});
    ant::Framer framer;
    auto r = ant::ReadMsgWithin(stick, framer, std::chrono::milliseconds(5));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "message cut short: nothing more from the stick within 2s");
    EXPECT_NE(r.error->kind(), common::Error::Kind::TimedOut);
    EXPECT_TRUE(r.fromStream);
    EXPECT_FALSE(r.packet);
    // The message's sync byte is given up; the byte after it is judged again.
    auto next = ant::ReadMsgWithin(stick, framer, std::chrono::milliseconds(5));
    ASSERT_TRUE(next.error);
    EXPECT_EQ(next.error->text(), "expected TX SYNC, got 01");
}

TEST(ReadMsgWithin, ReadsAMessageThatIsThere) {
    ScriptedStick stick;
    stick.play(StickItem::message(testsupport::startupMessage()));
    ant::Framer framer;
    auto r = ant::ReadMsgWithin(stick, framer, std::chrono::milliseconds(2000));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.packet->Class(), ant::MESSAGE_STARTUP);
}

TEST(InvalidChecksumError, IsOneSharedValue) {
    EXPECT_EQ(ant::InvalidChecksumError().text(), "invalid checksum");
    EXPECT_TRUE(ant::InvalidChecksumError().is(ant::InvalidChecksumError()));
    EXPECT_FALSE(ant::InvalidChecksumError().is(common::Error("invalid checksum")));
}

struct BuilderCase {
    const char* name;
    ant::Packet packet;
    Bytes wire;
};

TEST(Builders, ProduceTheExactBytesSentToTheStick) {
    const Bytes key{0xB9, 0xA5, 0x21, 0xFB, 0xBD, 0x72, 0xC3, 0x45};
    Bytes keyMessage{0xA4, 0x09, 0x46, 0x00};
    keyMessage.insert(keyMessage.end(), key.begin(), key.end());
    std::uint8_t sum = 0;
    for (auto b : keyMessage) {
        sum ^= b;
    }
    keyMessage.push_back(sum);
    const std::uint8_t reset[] = {0x00};
    const BuilderCase cases[] = {
        {"SystemReset", ant::SystemResetMessage(), {0xA4, 0x01, 0x4A, 0x00, 0xEF}},
        {"SetNetworkKey", ant::SetNetworkKeyMessage(0, key), keyMessage},
        {"AssignChannel",
         ant::AssignChannelMessage(0, ant::CHANNEL_TYPE_ONEWAY_RECEIVE),
         {0xA4, 0x03, 0x42, 0x00, 0x40, 0x00, 0xA5}},
        {"SetChannelId",
         ant::SetChannelIdMessage(0),
         {0xA4, 0x05, 0x51, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0}},
        {"SetChannelRfFrequency",
         ant::SetChannelRfFrequencyMessage(0, 2457),
         {0xA4, 0x02, 0x45, 0x00, 0x39, 0xDA}},
        {"EnableExtendedMessages",
         ant::EnableExtendedMessagesMessage(true),
         {0xA4, 0x01, 0x66, 0x01, 0xC2}},
        {"DisableExtendedMessages",
         ant::EnableExtendedMessagesMessage(false),
         {0xA4, 0x01, 0x66, 0x00, 0xC3}},
        {"OpenRxScanMode", ant::OpenRxScanModeMessage(), {0xA4, 0x01, 0x5B, 0x00, 0xFE}},
        {"MakeAntPacketReset", ant::MakeAntPacket(0x4A, reset), {0xA4, 0x01, 0x4A, 0x00, 0xEF}},
        {"MakeAntPacketEmpty", ant::MakeAntPacket(0x5B, {}), {0xA4, 0x00, 0x5B, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bytesOf(c.packet), c.wire);
        EXPECT_TRUE(c.packet.Valid());
    }
}

TEST(Packet, AccessorsReadTheirFields) {
    const ant::Packet p(Bytes{0xA4, 0x03, 0x42, 0x00, 0x40, 0x00, 0xA5});
    EXPECT_EQ(p.Class(), 0x42);
    EXPECT_EQ(Bytes(p.Data().begin(), p.Data().end()), (Bytes{0x00, 0x40, 0x00}));
    EXPECT_EQ(p.CalculateChecksum(), 0xA5);
    EXPECT_TRUE(p.Valid());
    EXPECT_TRUE(ant::Packet(Bytes{0xA4, 0x00, 0x5B, 0xFF}).Data().empty());
}

TEST(BroadcastMessage, DecodesTheChannelIdAndThePowerPage) {
    // Device number 0x51234: bytes 13 to 16 are 34 12 0B 51.
    const auto packet = testsupport::powerPage(0x51234, 300, 90);
    ASSERT_EQ(packet.size(), ant::extendedBroadcastSize);
    EXPECT_EQ((Bytes{packet.bytes().begin() + 13, packet.bytes().begin() + 17}),
              (Bytes{0x34, 0x12, 0x0B, 0x55}));
    const ant::BroadcastMessage msg(packet);
    EXPECT_EQ(msg.DeviceNumber(), 332340u);
    EXPECT_EQ(msg.DeviceType(), ant::DEVICE_TYPE_POWER);
    EXPECT_EQ(msg.Content()[0], 0x10);
    EXPECT_EQ(msg.ExtendedContent().size(), 4u);
    const ant::PowerMessage cur(msg);
    EXPECT_EQ(cur.InstantaneousPower(), 300);
    EXPECT_EQ(cur.InstantaneousCadence(), 90);
}

TEST(BroadcastMessage, DeviceNumberTakesOnlyTheUpperNibbleOfTheTransmissionType) {
    Bytes b = bytesOf(testsupport::powerPage(0x1234, 0, 0));
    b[16] = 0x51;  // 34 12 0B 51
    const ant::BroadcastMessage msg{ant::Packet(b)};
    EXPECT_EQ(msg.DeviceNumber(), 0x51234u);
    b[16] = 0xFF;
    EXPECT_EQ(ant::BroadcastMessage{ant::Packet(b)}.DeviceNumber(), 0xF1234u);
}

TEST(BroadcastMessage, AccessorsOfShortMessagesGiveEmptyValues) {
    const Bytes full = bytesOf(testsupport::powerPage(0x51234, 300, 90));
    for (std::size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE("size " + std::to_string(n));
        // Exactly n bytes: a read past them fails the bounds check of the
        // span it goes through (checked in the asan build).
        const ant::BroadcastMessage msg{
            ant::Packet(Bytes(full.begin(), full.begin() + static_cast<long>(n)))};
        const ant::PowerMessage cur(msg);
        EXPECT_EQ(msg.DeviceNumber(), 0u);
        EXPECT_EQ(msg.DeviceType(), n >= 17 ? ant::DEVICE_TYPE_POWER : 0);
        EXPECT_EQ(msg.Content().size(), n >= 13 ? 8u : 0u);
        EXPECT_EQ(cur.InstantaneousPower(), n >= 13 ? 300 : 0);
        EXPECT_EQ(msg.Data().size(), n >= 4 ? n - 4 : 0u);
        (void)msg.Valid();
        (void)msg.Class();
    }
}

TEST(BroadcastMessage, LongerExtendedMessagesDecodeTheSame) {
    Bytes b = bytesOf(testsupport::powerPage(0x51234, 300, 90));
    b.pop_back();
    b[12] = ant::EXT_FLAG_CHANNEL_ID | ant::EXT_FLAG_RSSI;
    b.insert(b.end(), {0x20, 0xC5, 0x40});  // measurement type, RSSI, threshold
    b[1] = static_cast<std::uint8_t>(b.size() - 3);
    std::uint8_t sum = 0;
    for (auto x : b) {
        sum ^= x;
    }
    b.push_back(sum);
    const ant::BroadcastMessage msg{ant::Packet(b)};
    EXPECT_TRUE(msg.Valid());
    EXPECT_EQ(msg.DeviceNumber(), 332340u);
    EXPECT_EQ(msg.DeviceType(), ant::DEVICE_TYPE_POWER);
    EXPECT_EQ(ant::PowerMessage(msg).InstantaneousPower(), 300);
}

}  // namespace
