#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "ant/message.h"
#include "common/clock.h"
#include "stick/event.h"
#include "stick/heart_rate_follower.h"

// What the listening stick does with one broadcast: decode, filter, log,
// the service status, the reading handed on. No allocation per page.
namespace stick {

// How long the followed power sensor may send no power page before the
// next one heard is followed instead.
inline constexpr std::chrono::seconds followedSilence{30};

// The power sensor followed when no device number was chosen, so that the
// readings of two are never mixed: the first one heard, until it has sent no
// power page for followedSilence and another one sends one. Each start of
// following is logged.
class FollowedSensor {
  public:
    explicit FollowedSensor(common::Now now) : now_(std::move(now)) {}

    // A power page of sensor number: true when it is the one followed (now).
    bool powerPage(std::uint32_t number);
    // True when number is another power sensor than the one followed.
    bool ignores(std::uint32_t number) const noexcept { return number_ && *number_ != number; }

  private:
    common::Now now_;
    std::optional<std::uint32_t> number_;
    common::Clock::time_point lastPage_{};
};

// Filters msg (deviceNumber 0: the sensor followed), logs what it is, tells
// the service status of a power page and hands its reading to sink. Another
// device than the chosen one, or another power sensor than the followed one,
// gets the ignored-device line. With a strap to follow, a strap's page goes to
// heartRate instead, whatever the power side would make of it.
void handleBroadcast(const ant::BroadcastMessage& msg, std::uint32_t deviceNumber,
                     ReadingSink& sink, FollowedSensor& followed,
                     HeartRateFollower* heartRate = nullptr);

}  // namespace stick
