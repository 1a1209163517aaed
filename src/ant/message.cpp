/*
 * Builds the byte messages sent to an ANT stick and reads fields out of received ones. Every
 * builder ends in MakeAntPacket, which frames the content with sync, length, class and a closing
 * XOR byte. The readers take bytes at fixed offsets and test the size first, so a short message
 * yields 0 or an empty span. The checksum is a separate matter: no reader here calls Valid().
 */
#include "ant/message.h"

#include <algorithm>
#include <array>

namespace ant {

namespace {

std::uint8_t xorOf(std::span<const std::uint8_t> bytes) {
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes) {
        sum ^= b;
    }
    return sum;
}

}  // namespace

const common::Error& InvalidChecksumError() {
    static const common::Error err("invalid checksum");
    return err;
}

[[gnu::hot]] Packet::Packet(std::span<const std::uint8_t> bytes) noexcept {
    // The copy is as long as what reset() kept, not as the input: of 300 bytes given, 259 are
    // stored.
    std::span<std::uint8_t> own = reset(bytes.size());
    std::copy_n(bytes.begin(), own.size(), own.begin());
}

std::span<std::uint8_t> Packet::reset(std::size_t size) noexcept {
    size_ = std::min(size, maxSize);
    // Only the first size_ bytes are cleared. Older ones may stay behind them, out of sight
    // because the views and the comparison stop at size_.
    std::fill_n(bytes_.begin(), size_, std::uint8_t{0});
    return {bytes_.data(), size_};
}

bool operator==(const Packet& a, const Packet& b) noexcept {
    return std::ranges::equal(a.bytes(), b.bytes());
}

std::span<const std::uint8_t> Packet::Data() const noexcept {
    if (size_ < 4) {
        return {};
    }
    return bytes().subspan(3, size_ - 4);
}

std::uint8_t Packet::CalculateChecksum() const noexcept {
    if (size_ == 0) {
        return 0;
    }
    return xorOf(bytes().first(size_ - 1));
}

bool Packet::Valid() const noexcept {
    return size_ > 0 && CalculateChecksum() == bytes_[size_ - 1];
}

[[gnu::hot]] std::span<const std::uint8_t> BroadcastMessage::Content() const noexcept {
    // The page ends at offset 11 and the last byte is the checksum, so 13 bytes are the least that
    // hold a whole page.
    if (size() < 13) {
        return {};
    }
    return bytes().subspan(4, 8);
}

std::span<const std::uint8_t> BroadcastMessage::ExtendedContent() const noexcept {
    if (size() < 14) {
        return {};
    }
    return bytes().subspan(13, size() - 14);
}

[[gnu::hot]] std::uint32_t BroadcastMessage::DeviceNumber() const noexcept {
    if (size() < extendedBroadcastSize) {
        return 0;
    }
    // 18 bytes leave four extended ones, so ext[3] exists. Its high nibble becomes bits 16 to 19:
    // 0x34, 0x12, 0x78, 0x25 give 0x21234.
    auto ext = ExtendedContent();
    return static_cast<std::uint32_t>(ext[0]) | static_cast<std::uint32_t>(ext[1]) << 8 |
           static_cast<std::uint32_t>(ext[3] >> 4) << 16;
}

[[gnu::hot]] std::uint8_t BroadcastMessage::DeviceType() const noexcept {
    return size() >= 17 ? bytes()[15] : 0;
}

[[gnu::hot]] std::uint16_t PowerMessage::InstantaneousPower() const noexcept {
    auto content = msg_.Content();
    if (content.empty()) {
        return 0;
    }
    // Low byte first: 0x2C and 0x01 give 300.
    return static_cast<std::uint16_t>(content[6] | content[7] << 8);
}

[[gnu::hot]] std::uint8_t PowerMessage::InstantaneousCadence() const noexcept {
    auto content = msg_.Content();
    return content.empty() ? 0 : content[3];
}

Packet MakeAntPacket(std::uint8_t messageType, std::span<const std::uint8_t> content) {
    // The length byte carries 255 at most: longer content is cut there.
    content = content.first(std::min<std::size_t>(content.size(), Packet::maxSize - 4));
    Packet packet;
    std::span<std::uint8_t> bytes = packet.reset(content.size() + 4);
    bytes[0] = MESSAGE_TX_SYNC;
    bytes[1] = static_cast<std::uint8_t>(content.size());
    bytes[2] = messageType;
    std::copy(content.begin(), content.end(), bytes.begin() + 3);
    // Must come last, as it covers all bytes before it. A system reset gives 0xA4 ^ 0x01 ^ 0x4A ^
    // 0x00 = 0xEF.
    bytes.back() = xorOf(bytes.first(bytes.size() - 1));
    return packet;
}

Packet SystemResetMessage() {
    const std::uint8_t content[] = {0x00};
    return MakeAntPacket(MESSAGE_SYSTEM_RESET, content);
}

Packet SetNetworkKeyMessage(std::uint8_t channel, std::span<const std::uint8_t> key) {
    std::vector<std::uint8_t> content;
    content.reserve(1 + key.size());
    content.push_back(channel);
    content.insert(content.end(), key.begin(), key.end());
    return MakeAntPacket(MESSAGE_NETWORK_KEY, content);
}

Packet AssignChannelMessage(std::uint8_t channel, std::uint8_t typ) {
    const std::uint8_t content[] = {channel, typ, 0x00};
    return MakeAntPacket(MESSAGE_CHANNEL_ASSIGN, content);
}

Packet SetChannelIdMessage(std::uint8_t channel) {
    const std::uint8_t content[] = {channel, 0x00, 0x00, 0x00, 0x00};
    return MakeAntPacket(MESSAGE_CHANNEL_ID, content);
}

Packet SetChannelRfFrequencyMessage(std::uint8_t channel, std::uint16_t freq) {
    // The subtraction is done in int, so 2300 becomes -100 and is clamped to 0 instead of
    // wrapping; 2457 gives 57, and 2700 gives 255.
    const auto offset = static_cast<std::uint8_t>(std::clamp<int>(freq - 2400, 0, 255));
    const std::uint8_t content[] = {channel, offset};
    return MakeAntPacket(MESSAGE_CHANNEL_FREQUENCY, content);
}

Packet EnableExtendedMessagesMessage(bool enable) {
    const std::uint8_t content[] = {static_cast<std::uint8_t>(enable ? 0x01 : 0x00)};
    return MakeAntPacket(MESSAGE_ENABLE_EXT_RX_MESSAGES, content);
}

Packet OpenRxScanModeMessage() {
    const std::uint8_t content[] = {0x00};
    return MakeAntPacket(OPEN_RX_SCAN_MODE, content);
}

}  // namespace ant
