#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ant/message.h"
#include "bridge/event.h"
#include "common/result.h"
#include "common/stream.h"

namespace bridge {

// The ANT side: opens the stick, puts it into scan mode and turns bike power
// pages into events. Runs on a thread of its own; closes events on its way out.
// A set-up failure, and losing the stick later, is a fatal stop.
void ListenForTrainer(std::uint16_t vendorId, std::uint16_t productId, std::uint32_t deviceNumber,
                      std::shared_ptr<EventQueue> events);

// Opens the stick with these USB IDs as a byte stream.
using StickOpener = std::function<common::Result<std::shared_ptr<common::Stream>>(
    std::uint16_t vendorId, std::uint16_t productId)>;

// ListenForTrainer with the way the stick is opened given.
void listenForTrainer(const StickOpener& open, std::uint16_t vendorId, std::uint16_t productId,
                      std::uint32_t deviceNumber, const std::shared_ptr<EventQueue>& events);

// One message taken from the broadcast queue: filter, log, offer to events
// without waiting (a full queue drops the event and logs it).
void handleBroadcast(const ant::BroadcastMessage& msg, std::uint32_t deviceNumber,
                     EventQueue& events);

}  // namespace bridge
