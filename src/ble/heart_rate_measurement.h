#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The Heart Rate Measurement value. Protocol code: pure, no loop, no log, no
// allocation.
namespace ble {

// Flags of the Heart Rate Measurement: bit 0 clear, the rate in 8 bits; no
// sensor contact status (the strap's pages say nothing of it), no energy
// expended; bit 4 when RR intervals follow.
inline constexpr std::uint8_t bleHeartRateRrIntervalsFlag = 0x10;

// A notification carries at most 20 bytes on the smallest ATT MTU (23): the
// flags, the rate and nine intervals of 2 bytes.
inline constexpr std::size_t heartRateValueRoom = 20;
inline constexpr std::size_t heartRateMaxIntervals = (heartRateValueRoom - 2) / 2;

struct HeartRateValue {
    std::array<std::uint8_t, heartRateValueRoom> bytes{};
    std::size_t size = 0;

    std::span<const std::uint8_t> value() const noexcept { return {bytes.data(), size}; }
};

// bpm in 8 bits, then the RR intervals in 1/1024 s, oldest first; those
// beyond heartRateMaxIntervals are left out.
HeartRateValue encodeHeartRate(std::uint8_t bpm, std::span<const std::uint16_t> intervals) noexcept;

}  // namespace ble
