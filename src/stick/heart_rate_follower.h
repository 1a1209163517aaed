#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "ant/heart_rate_profile.h"
#include "ant/message.h"
#include "common/clock.h"
#include "stick/event.h"

// The heart-rate strap the bridge passes on, when one is asked for: which
// strap it follows, its pages logged and told to the service status, and the
// ones with a new beat or another rate handed on. No allocation per page.
namespace stick {

// A strap not heard for this long is lost: nothing is handed on until it is
// back, and its first page then starts afresh (no RR interval across the gap).
inline constexpr std::chrono::seconds strapSilence{5};
// Following the first strap heard: another one is taken once the followed
// one has not been heard for this long (a rider's strap that has only
// stopped for a moment is not swapped for a neighbour's).
inline constexpr std::chrono::seconds strapSwitch{30};

// Loop thread only.
class HeartRateFollower {
  public:
    // chosen: the strap's ANT+ device number, 0 for the first one heard.
    HeartRateFollower(std::uint32_t chosen, common::Now now);

    // True when msg is a strap's page (it is then handled here); anything
    // else is for the power side.
    bool offer(const ant::BroadcastMessage& msg, ReadingSink& sink);

    // The strap followed so far, if any.
    std::optional<std::uint32_t> followed() const noexcept { return followed_; }

  private:
    const std::uint32_t chosen_;
    common::Now now_;
    std::optional<std::uint32_t> followed_;
    common::Clock::time_point heard_{};  // the followed strap's last page
    ant::HeartBeats beats_;
};

}  // namespace stick
