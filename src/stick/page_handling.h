#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ant/message.h"
#include "stick/event.h"
#include "stick/heart_rate_follower.h"

// What the listening stick does with one broadcast: decode, filter, log,
// the service status, the reading handed on. No allocation per page.
namespace stick {

// The power sensors heard while any device is followed, so the user learns
// once that readings of several are being mixed. Fixed room: sensors beyond
// it are not reported.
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

// Filters msg (deviceNumber 0: any), logs what it is, tells the service
// status of a power page and hands its reading to sink. Without a chosen
// device, a power sensor new to heard beside others is logged with the list
// of all of them, after the reading. With a strap to follow, a strap's page
// goes to heartRate instead, whatever the power side would make of it.
void handleBroadcast(const ant::BroadcastMessage& msg, std::uint32_t deviceNumber,
                     ReadingSink& sink, HeardSensors& heard,
                     HeartRateFollower* heartRate = nullptr);

}  // namespace stick
