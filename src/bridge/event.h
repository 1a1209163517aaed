#pragma once

#include <cstdint>
#include <memory>

#include "common/channel.h"

namespace bridge {

// One power reading handed from the ANT side to the Bluetooth side.
struct Event {
    std::uint16_t Power = 0;   // watts
    std::uint8_t Cadence = 0;  // revolutions per minute; 0 when the sensor has none
};

// The listener is its only sender (never waits), the notifier its only receiver.
using EventQueue = common::Channel<Event>;
inline constexpr std::size_t eventQueueCapacity = 1;

}  // namespace bridge
