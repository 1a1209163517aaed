#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "ant/message.h"
#include "bridge/event.h"
#include "common/result.h"
#include "common/stream.h"
#include "device/device.h"

namespace bridge {

// The ANT side: opens the stick, puts it into scan mode and turns bike power
// pages into events. Runs as a task of its own (a fiber on the main loop),
// with the pump as another; closes events on its way out.
// A set-up failure, and losing the stick later, is a fatal stop.
void ListenForTrainer(std::uint16_t vendorId, std::uint16_t productId, std::uint32_t deviceNumber,
                      std::shared_ptr<EventQueue> events);

// Opens the stick with these USB IDs as a byte stream.
using StickOpener = std::function<common::Result<std::shared_ptr<common::Stream>>(
    std::uint16_t vendorId, std::uint16_t productId)>;

// ListenForTrainer with the way the stick is opened given, and the pump's
// pauses and clock.
void listenForTrainer(const StickOpener& open, std::uint16_t vendorId, std::uint16_t productId,
                      std::uint32_t deviceNumber, const std::shared_ptr<EventQueue>& events,
                      const device::Pause& pause = device::pauseFor,
                      const device::Now& now = std::chrono::steady_clock::now);

// The power sensors heard while any device is followed, so the user learns
// once that readings of several are being mixed. Fixed room: no allocation
// per page; sensors beyond the room are not reported. Belongs to the listener.
class HeardSensors {
  public:
    static constexpr std::size_t room = 16;

    // Records number; true when it is new and another one was heard before.
    bool add(std::uint32_t number) noexcept;
    std::span<const std::uint32_t> numbers() const noexcept { return {numbers_.data(), count_}; }

  private:
    std::array<std::uint32_t, room> numbers_{};
    std::size_t count_ = 0;
};

// One message taken from the broadcast queue: filter, log, offer to events
// without waiting (a full queue drops the event and logs it). Without a
// chosen device, a power sensor new to heard beside others is logged with
// the list of all of them.
void handleBroadcast(const ant::BroadcastMessage& msg, std::uint32_t deviceNumber,
                     EventQueue& events, HeardSensors& heard);

}  // namespace bridge
