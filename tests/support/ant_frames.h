#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ant/message.h"

namespace testsupport {

// A4 01 6F 20 EA: what a stick sends once it has reset.
ant::Packet startupMessage();
// A channel event answering the message of class msgId (code 0: no error).
ant::Packet channelResponse(std::uint8_t msgId, std::uint8_t code = 0);
// An 18-byte extended broadcast on channel 0 with the sender's channel ID.
ant::Packet extendedBroadcast(std::uint32_t deviceNumber, std::uint8_t deviceType,
                              const std::array<std::uint8_t, 8>& content);
// A broadcast without the channel ID (13 bytes), carrying a power page.
ant::Packet plainBroadcast();
// An extended broadcast of that device type whose data page is pageNumber,
// with the bytes of a power page after it.
ant::Packet page(std::uint32_t deviceNumber, std::uint8_t type, std::uint8_t pageNumber);
// A bike power power-only page; page may carry bit 7.
ant::Packet powerPage(std::uint32_t deviceNumber, std::uint16_t power, std::uint8_t cadence,
                      std::uint8_t page = 0x10);
// A heart-rate strap's page (device type 120): page may carry the toggle bit;
// bytes 1 to 3 as given (page 4: byte 2 and 3 the previous beat's time).
ant::Packet heartRatePage(std::uint32_t deviceNumber, std::uint8_t page, std::uint16_t beatTime,
                          std::uint8_t beatCount, std::uint8_t heartRate,
                          std::uint16_t previousBeatTime = 0xFFFF);
// The same packet with its checksum spoilt.
ant::Packet withBadChecksum(const ant::Packet& packet);

// The packet's bytes.
std::vector<std::uint8_t> bytesOf(const ant::Packet& packet);

// What a stick that takes every message answers to one written to it: its
// start-up message to a reset, a channel event with code 0 to the others.
std::vector<std::vector<std::uint8_t>> stickAnswers(const std::vector<std::uint8_t>& written);

}  // namespace testsupport
