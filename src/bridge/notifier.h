#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "bridge/event.h"
#include "common/stream.h"

namespace bridge {

// Flags of the Cycling Power Measurement: only crank revolution data present.
inline constexpr std::uint16_t bleSignalDetectedFlag = 0x0020;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Writes one measurement value, as the Measurement characteristic's write does.
using MeasurementWriter = std::function<common::IoResult(std::span<const std::uint8_t>)>;

// A counter field: truncated toward zero, then taken modulo 65536; 0 when not finite.
std::uint16_t reduceCounter(double value);

// Turns every event into one 8-byte measurement, written and logged, until
// events is closed and drained. The clock's first reading starts the
// notifier's time base. Runs on the calling thread.
void runPowerNotifier(EventQueue& events, const MonotonicClock& now,
                      const MeasurementWriter& write);

}  // namespace bridge
