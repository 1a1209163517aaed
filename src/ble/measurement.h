#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "common/clock.h"

// The Cycling Power Measurement value and the crank data in it. Protocol code:
// pure, no loop, no log, no allocation.
namespace ble {

// Flags of the Cycling Power Measurement: only crank revolution data present.
inline constexpr std::uint16_t bleSignalDetectedFlag = 0x0020;

// A counter field: truncated toward zero, then taken modulo 65536; 0 when not finite.
std::uint16_t reduceCounter(double value);

// When the revolution that just completed ended, in 1/1024 s: estimate, when
// it lies after the previous revolution's end and not after now, else now.
// Apps work out the cadence from successive ends, so an end must never go back.
double crankEventTime(double estimate, double previous, double now);

// The crank data that BLE apps expect, integrated from each reading's
// instantaneous cadence over the time since the one before. Like a crank
// sensor's, the pair describes the last completed revolution: it changes only
// when the count steps and holds otherwise, also without cadence.
class CrankIntegrator {
  public:
    struct Measurement {
        double completedRevs = 0;               // whole revolutions since the start
        double lastRevTime = 0;                 // when the last one ended, in 1/1024 s
        std::array<std::uint8_t, 8> payload{};  // the Measurement characteristic's value
    };

    // start is the time base: the first reading is credited the time since it.
    explicit CrankIntegrator(common::Clock::time_point start) : lastUpdate_(start) {}

    // One reading (watts, revolutions per minute) taken at at; the next one
    // counts from here. After the first, at most longestCreditedGap is
    // credited between two readings: the event time wraps every 64 s, and a
    // longer step between two notifications would read as an absurd cadence.
    Measurement add(std::uint16_t power, std::uint8_t cadence, common::Clock::time_point at);

    static constexpr std::chrono::seconds longestCreditedGap{60};

  private:
    common::Clock::time_point lastUpdate_;
    bool hadReading_ = false;
    double totalRevs_ = 0;
    double elapsedTicks_ = 0;
    double completedRevs_ = 0;  // as last sent
    double lastRevTime_ = 0;    // as last sent
};

}  // namespace ble
