#include "support/ant_frames.h"

#include <vector>

namespace testsupport {

ant::Packet startupMessage() {
    const std::uint8_t content[] = {0x20};
    return ant::MakeAntPacket(ant::MESSAGE_STARTUP, content);
}

ant::Packet channelResponse(std::uint8_t msgId, std::uint8_t code) {
    const std::uint8_t content[] = {0x00, msgId, code};
    return ant::MakeAntPacket(ant::MESSAGE_CHANNEL_EVENT, content);
}

ant::Packet extendedBroadcast(std::uint32_t deviceNumber, std::uint8_t deviceType,
                              const std::array<std::uint8_t, 8>& content) {
    std::vector<std::uint8_t> payload{0x00};
    payload.insert(payload.end(), content.begin(), content.end());
    payload.push_back(ant::EXT_FLAG_CHANNEL_ID);
    // The device number is spread over three places: the low 16 bits here, low byte first, and
    // bits 16 to 19 in the upper half of the last byte. 12345 (0x3039) gives 39 30 and a last byte
    // of 05; 0x13039 would give 15 there.
    payload.push_back(static_cast<std::uint8_t>(deviceNumber & 0xFF));
    payload.push_back(static_cast<std::uint8_t>((deviceNumber >> 8) & 0xFF));
    payload.push_back(deviceType);
    payload.push_back(static_cast<std::uint8_t>(((deviceNumber >> 16) & 0x0F) << 4 | 0x05));
    return ant::MakeAntPacket(ant::MESSAGE_TYPE_BROADCAST, payload);
}

ant::Packet plainBroadcast() {
    const std::uint8_t payload[] = {0x00, 0x10, 0x01, 0xFF, 0x5A, 0x00, 0x00, 0x2C, 0x01};
    return ant::MakeAntPacket(ant::MESSAGE_TYPE_BROADCAST, payload);
}

ant::Packet page(std::uint32_t deviceNumber, std::uint8_t type, std::uint8_t pageNumber) {
    return extendedBroadcast(deviceNumber, type, {pageNumber, 0x01, 0xFF, 0x5A, 0, 0, 0x2C, 0x01});
}

ant::Packet powerPage(std::uint32_t deviceNumber, std::uint16_t power, std::uint8_t cadence,
                      std::uint8_t page) {
    const std::array<std::uint8_t, 8> content{page,
                                              0x01,
                                              0xFF,
                                              cadence,
                                              0x00,
                                              0x00,
                                              static_cast<std::uint8_t>(power & 0xFF),
                                              static_cast<std::uint8_t>(power >> 8)};
    return extendedBroadcast(deviceNumber, ant::DEVICE_TYPE_POWER, content);
}

ant::Packet heartRatePage(std::uint32_t deviceNumber, std::uint8_t page, std::uint16_t beatTime,
                          std::uint8_t beatCount, std::uint8_t heartRate,
                          std::uint16_t previousBeatTime) {
    const std::array<std::uint8_t, 8> content{page,
                                              0xFF,
                                              static_cast<std::uint8_t>(previousBeatTime & 0xFF),
                                              static_cast<std::uint8_t>(previousBeatTime >> 8),
                                              static_cast<std::uint8_t>(beatTime & 0xFF),
                                              static_cast<std::uint8_t>(beatTime >> 8),
                                              beatCount,
                                              heartRate};
    return extendedBroadcast(deviceNumber, ant::DEVICE_TYPE_HEART_RATE, content);
}

ant::Packet withBadChecksum(const ant::Packet& packet) {
    std::vector<std::uint8_t> bytes(packet.bytes().begin(), packet.bytes().end());
    // The checksum is the last byte, and flipping one bit is sure to make it wrong. The packet
    // must not be empty.
    bytes.back() ^= 0x01;
    return ant::Packet(std::move(bytes));
}

std::vector<std::uint8_t> bytesOf(const ant::Packet& packet) {
    return {packet.bytes().begin(), packet.bytes().end()};
}

std::vector<std::vector<std::uint8_t>> stickAnswers(const std::vector<std::uint8_t>& written) {
    if (written.size() < 4 || written[0] != ant::MESSAGE_TX_SYNC) {
        return {};
    }
    if (written[2] == ant::MESSAGE_SYSTEM_RESET) {
        return {bytesOf(startupMessage())};
    }
    return {bytesOf(channelResponse(written[2]))};
}

}  // namespace testsupport
