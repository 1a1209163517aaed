/*
 * Packs a heart rate and its RR intervals into a fixed buffer, with size growing as the bytes go
 * in.
 */
#include "ble/heart_rate_measurement.h"

#include <algorithm>

namespace ble {

HeartRateValue encodeHeartRate(std::uint8_t bpm,
                               std::span<const std::uint16_t> intervals) noexcept {
    HeartRateValue v;
    const std::size_t n = std::min(intervals.size(), heartRateMaxIntervals);
    v.bytes[0] = n > 0 ? bleHeartRateRrIntervalsFlag : std::uint8_t{0};
    v.bytes[1] = bpm;
    v.size = 2;
    for (std::size_t i = 0; i < n; ++i) {
        // Low byte first: 432 (0x01B0) goes out as B0 01.
        v.bytes[v.size++] = static_cast<std::uint8_t>(intervals[i] & 0xff);
        v.bytes[v.size++] = static_cast<std::uint8_t>(intervals[i] >> 8);
    }
    return v;
}

}  // namespace ble
