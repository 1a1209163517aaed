#pragma once

#include <cstdint>

#include "ant/message.h"

// The ANT+ bike power profile as the bridge reads it: which broadcasts carry
// a power-only page, and what that page says. Thread-safe: all of it.
namespace ant {

inline constexpr std::uint8_t dataPageMask = 0x7F;
inline constexpr std::uint8_t dataPageCyclingPower = 0x10;
// A cadence byte of 0xFF says the power sensor measures no cadence.
inline constexpr std::uint8_t cadenceUnavailable = 0xFF;

// What the listener makes of one broadcast, in the order of its checks.
enum class PageVerdict {
    TooShort,         // shorter than the extended form: nothing else is read
    IgnoredDevice,    // a device number was chosen and this is another one
    OtherDeviceType,  // not a bike power sensor
    OtherPage,        // not the power-only page
    Power,
};

struct PageReading {
    PageVerdict verdict = PageVerdict::TooShort;
    std::uint32_t deviceNumber = 0;  // set from IgnoredDevice on
    std::uint16_t power = 0;         // set for Power
    std::uint8_t cadence = 0;        // set for Power, as received

    // The cadence in rpm, 0 when the sensor measures none.
    std::uint8_t cadenceOrZero() const noexcept {
        return cadence == cadenceUnavailable ? std::uint8_t{0} : cadence;
    }
};

// Pure decoding of one broadcast; deviceNumber 0 accepts any device.
// Reads nothing past the message, whatever its length.
PageReading decodeBroadcast(const BroadcastMessage& msg, std::uint32_t deviceNumber) noexcept;

}  // namespace ant
