#pragma once

#include <cstdint>
#include <memory>

#include "common/channel.h"
#include "stick/event.h"

namespace bridge {

// One power reading handed from the ANT side to the Bluetooth side.
using Event = stick::Event;

// The ANT side's sink is its only sender (never waits), the notifier its only receiver.
using EventQueue = common::Channel<Event>;
inline constexpr std::size_t eventQueueCapacity = 1;

}  // namespace bridge
