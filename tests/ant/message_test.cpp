/*
 * Checks ANT messages byte for byte, both as built and as read. The builders are held against
 * literal wire bytes; the reading tests take a power page from the test support and edit, cut or
 * lengthen it to show which bytes each accessor depends on. On the wire a message is the sync byte
 * 0xA4, a length that counts the content alone, a class byte, the content, and a checksum that is
 * the XOR of the bytes before it.
 */
#include "ant/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ant_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const ant::Packet& p) {
    return {p.bytes().begin(), p.bytes().end()};
}

// is() compares identity and not text: a new Error with the same words must not match, while two
// calls of InvalidChecksumError() must.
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
    // Length 9 is one byte for the network number, here 0, and the eight key bytes.
    Bytes keyMessage{0xA4, 0x09, 0x46, 0x00};
    keyMessage.insert(keyMessage.end(), key.begin(), key.end());
    // The checksum is worked out here, apart from the builder, so that the two can disagree.
    std::uint8_t sum = 0;
    for (auto b : keyMessage) {
        sum ^= b;
    }
    keyMessage.push_back(sum);
    const std::uint8_t reset[] = {0x00};
    // The frequency goes out as its distance from 2400 MHz: 2457 gives 57, which is 0x39. The last
    // case shows the smallest message, four bytes with a length of 0.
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
    // Data leaves out the sync, length and class bytes in front and the checksum behind.
    EXPECT_EQ(Bytes(p.Data().begin(), p.Data().end()), (Bytes{0x00, 0x40, 0x00}));
    // A4 ^ 03 ^ 42 ^ 00 ^ 40 ^ 00 is A5, the same as the last byte, which is what makes the packet
    // valid.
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
    // The low 16 bits come first, low byte first, and the upper nibble of byte 16 supplies bits 16
    // to 19: 5 * 65536 + 0x1234 (4660) is 332340.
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
    // The checksum is not brought up to date after these edits; DeviceNumber reads its bytes
    // without checking it.
    b[16] = 0x51;  // 34 12 0B 51
    const ant::BroadcastMessage msg{ant::Packet(b)};
    EXPECT_EQ(msg.DeviceNumber(), 0x51234u);
    // The lower nibble is set too and must not leak into the number: 0xFF gives 0xF1234.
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
        // Bytes 13 to 16 hold the number, yet it stays 0 even at 17 bytes: it takes the whole
        // 18-byte message, while the device type is already given at 17.
        EXPECT_EQ(msg.DeviceNumber(), 0u);
        EXPECT_EQ(msg.DeviceType(), n >= 17 ? ant::DEVICE_TYPE_POWER : 0);
        // The eight content bytes are 4 to 11, but 13 bytes are needed before they are given, the
        // size of a plain broadcast with its checksum. Power follows the same limit.
        EXPECT_EQ(msg.Content().size(), n >= 13 ? 8u : 0u);
        EXPECT_EQ(cur.InstantaneousPower(), n >= 13 ? 300 : 0);
        // The size follows the bytes present and not the length byte, which still claims 14: 10
        // bytes give 6.
        EXPECT_EQ(msg.Data().size(), n >= 4 ? n - 4 : 0u);
        (void)msg.Valid();
        (void)msg.Class();
    }
}

TEST(BroadcastMessage, LongerExtendedMessagesDecodeTheSame) {
    Bytes b = bytesOf(testsupport::powerPage(0x51234, 300, 90));
    // The old checksum goes first, so that the added fields follow the channel ID directly and a
    // new checksum can close the message.
    b.pop_back();
    b[12] = ant::EXT_FLAG_CHANNEL_ID | ant::EXT_FLAG_RSSI;
    b.insert(b.end(), {0x20, 0xC5, 0x40});  // measurement type, RSSI, threshold
    // At this point there are 20 bytes and no checksum; less sync, length and class that makes 17.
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
