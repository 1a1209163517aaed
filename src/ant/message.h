#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

// The ANT serial message protocol as a USB ANT stick speaks it: vocabulary,
// builders and read-only views (ant/framer.h cuts the stick's bytes into
// messages). Error policy: nothing here logs, throws or keeps state of its
// own. Thread-safe: all of it.
namespace ant {

inline constexpr std::uint8_t MESSAGE_TX_SYNC = 0xA4;
inline constexpr std::uint8_t MESSAGE_SYSTEM_RESET = 0x4A;
inline constexpr std::uint8_t MESSAGE_STARTUP = 0x6F;
inline constexpr std::uint8_t MESSAGE_NETWORK_KEY = 0x46;
inline constexpr std::uint8_t MESSAGE_CHANNEL_ASSIGN = 0x42;
inline constexpr std::uint8_t MESSAGE_CHANNEL_ID = 0x51;
inline constexpr std::uint8_t MESSAGE_CHANNEL_FREQUENCY = 0x45;
inline constexpr std::uint8_t MESSAGE_ENABLE_EXT_RX_MESSAGES = 0x66;
inline constexpr std::uint8_t OPEN_RX_SCAN_MODE = 0x5B;
inline constexpr std::uint8_t MESSAGE_CHANNEL_EVENT = 0x40;
inline constexpr std::uint8_t MESSAGE_TYPE_BROADCAST = 0x4E;
inline constexpr std::uint8_t MESSAGE_CHANNEL_ACK = 0x4F;
inline constexpr std::uint8_t MESSAGE_BURST_DATA = 0x50;
inline constexpr std::uint8_t MESSAGE_EXT_BROADCAST_DATA = 0x5D;
inline constexpr std::uint8_t MESSAGE_EXT_ACKNOWLEDGED_DATA = 0x5E;
inline constexpr std::uint8_t MESSAGE_EXT_BURST_DATA = 0x5F;
inline constexpr std::uint8_t MESSAGE_CHANNEL_OPEN = 0x4B;
inline constexpr std::uint8_t MESSAGE_CHANNEL_CLOSE = 0x4C;
inline constexpr std::uint8_t MESSAGE_LIB_CONFIG = 0x6E;
inline constexpr std::uint8_t MESSAGE_RF = 0x01;

inline constexpr std::uint8_t EXT_FLAG_CHANNEL_ID = 0x80;
inline constexpr std::uint8_t EXT_FLAG_RSSI = 0x40;
inline constexpr std::uint8_t EXT_FLAG_TIMESTAMP = 0x20;

inline constexpr std::uint8_t CHANNEL_TYPE_TWOWAY_RECEIVE = 0x00;
inline constexpr std::uint8_t CHANNEL_TYPE_TWOWAY_TRANSMIT = 0x10;
inline constexpr std::uint8_t CHANNEL_TYPE_SHARED_RECEIVE = 0x20;
inline constexpr std::uint8_t CHANNEL_TYPE_SHARED_TRANSMIT = 0x30;
inline constexpr std::uint8_t CHANNEL_TYPE_ONEWAY_RECEIVE = 0x40;
inline constexpr std::uint8_t CHANNEL_TYPE_ONEWAY_TRANSMIT = 0x50;

inline constexpr std::uint8_t DEVICE_TYPE_POWER = 11;
inline constexpr std::uint8_t DEVICE_TYPE_FE = 17;
inline constexpr std::uint8_t DEVICE_TYPE_HEART_RATE = 120;
inline constexpr std::uint8_t DEVICE_TYPE_SPEED_AND_CADENCE = 121;
inline constexpr std::uint8_t DEVICE_TYPE_SDM = 124;

// A class that carries a sensor's data (broadcast, acknowledged, burst, in the
// legacy extended form or not; the flagged extended form keeps the plain class).
constexpr bool isDataMessage(std::uint8_t messageClass) noexcept {
    switch (messageClass) {
        case MESSAGE_TYPE_BROADCAST:
        case MESSAGE_CHANNEL_ACK:
        case MESSAGE_BURST_DATA:
        case MESSAGE_EXT_BROADCAST_DATA:
        case MESSAGE_EXT_ACKNOWLEDGED_DATA:
        case MESSAGE_EXT_BURST_DATA:
            return true;
        default:
            return false;
    }
}

// Size of a broadcast data message that carries the sender's channel ID.
inline constexpr std::size_t extendedBroadcastSize = 18;

// "invalid checksum"; one shared value, recognised with InvalidChecksumError().is(err).
const common::Error& InvalidChecksumError();

// One complete message, sync byte through checksum, owning its bytes. They
// are held in place, so a packet costs no allocation: a length byte allows
// 255 content bytes, and the longest message fits.
// The accessors never read past the bytes: below an accessor's minimum size
// it returns an empty value (0 or an empty span).
class Packet {
  public:
    static constexpr std::size_t maxSize = 255 + 4;

    Packet() = default;
    // At most maxSize bytes are kept.
    explicit Packet(std::span<const std::uint8_t> bytes) noexcept;
    explicit Packet(const std::vector<std::uint8_t>& bytes) noexcept
        : Packet(std::span<const std::uint8_t>(bytes)) {}

    std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.data(), size_}; }
    std::size_t size() const noexcept { return size_; }
    // Makes the packet size bytes long (at most maxSize), all zero, for the caller to fill.
    std::span<std::uint8_t> reset(std::size_t size) noexcept;

    // Byte 2, the message ID (needs 3 bytes).
    std::uint8_t Class() const noexcept { return size_ >= 3 ? bytes_[2] : 0; }
    // The payload, bytes 3 up to the checksum (needs 4 bytes).
    std::span<const std::uint8_t> Data() const noexcept;
    // XOR of every byte but the last.
    std::uint8_t CalculateChecksum() const noexcept;
    // True when the last byte is the checksum of those before it.
    bool Valid() const noexcept;

    friend bool operator==(const Packet& a, const Packet& b) noexcept;

  private:
    std::array<std::uint8_t, maxSize> bytes_{};
    std::size_t size_ = 0;
};

// A packet of class 0x4E (broadcast data), as the extended form with the
// sender's channel ID. Made from a Packet by moving it: nothing is copied or checked.
class BroadcastMessage : public Packet {
  public:
    BroadcastMessage() = default;
    explicit BroadcastMessage(Packet packet) noexcept : Packet(std::move(packet)) {}

    // The 8-byte data page at offsets 4 to 11 (needs 13 bytes).
    std::span<const std::uint8_t> Content() const noexcept;
    // Offset 13 up to the checksum (needs 14 bytes).
    std::span<const std::uint8_t> ExtendedContent() const noexcept;
    // The 20-bit device number (needs 18 bytes).
    std::uint32_t DeviceNumber() const noexcept;
    // Offset 15 (needs 17 bytes).
    std::uint8_t DeviceType() const noexcept;
};

// A broadcast viewed as carrying an ANT+ bike power data page. It refers to
// the message without copying it and must not outlive it.
class PowerMessage {
  public:
    explicit PowerMessage(const BroadcastMessage& msg) noexcept : msg_(msg) {}

    const BroadcastMessage& message() const noexcept { return msg_; }
    // Content bytes 6 and 7, little-endian watts (needs 13 bytes).
    std::uint16_t InstantaneousPower() const noexcept;
    // Content byte 3, revolutions per minute; 0xFF means the sensor has none (needs 13 bytes).
    std::uint8_t InstantaneousCadence() const noexcept;

  private:
    const BroadcastMessage& msg_;
};

// The complete message: sync, length (low 8 bits), class, content, checksum.
Packet MakeAntPacket(std::uint8_t messageType, std::span<const std::uint8_t> content);

Packet SystemResetMessage();
// channel is read by the stick as the network number.
Packet SetNetworkKeyMessage(std::uint8_t channel, std::span<const std::uint8_t> key);
Packet AssignChannelMessage(std::uint8_t channel, std::uint8_t typ);
// Wildcard channel ID: any device number, device type and transmission type.
Packet SetChannelIdMessage(std::uint8_t channel);
// freq in MHz, 2400 to 2655; the stick is sent the offset from 2400 MHz.
Packet SetChannelRfFrequencyMessage(std::uint8_t channel, std::uint16_t freq);
Packet EnableExtendedMessagesMessage(bool enable);
Packet OpenRxScanModeMessage();

}  // namespace ant
