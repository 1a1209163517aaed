#pragma once

#include <array>
#include <cstdint>

#include "ant/heart_rate_profile.h"

namespace stick {

// One power reading, handed from the stick to the Bluetooth side.
struct Event {
    std::uint16_t Power = 0;   // watts
    std::uint8_t Cadence = 0;  // revolutions per minute; 0 when the sensor has none
};

// One page of the followed heart-rate strap with something new: a beat, or
// another rate.
struct HeartRateEvent {
    std::uint8_t bpm = 0;
    std::uint8_t intervalCount = 0;
    std::array<std::uint16_t, ant::HeartBeats::maxIntervals>
        intervals{};  // RR intervals, 1/1024 s, oldest first
};

// Where the session hands each reading, in the call that brought its page.
class ReadingSink {
  public:
    virtual ~ReadingSink() = default;
    virtual void reading(const Event& event) = 0;
    // Only while a strap is followed.
    virtual void heartRate(const HeartRateEvent&) {}
};

}  // namespace stick
