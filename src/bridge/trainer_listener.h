#pragma once

#include <cstdint>
#include <memory>

#include "bridge/event.h"

namespace bridge {

// The ANT side: opens the stick, puts it into scan mode and turns bike power
// pages into events. Runs on a thread of its own; closes events on its way out.
void ListenForTrainer(std::uint16_t vendorId, std::uint16_t productId, std::uint32_t deviceNumber,
                      std::shared_ptr<EventQueue> events);

}  // namespace bridge
