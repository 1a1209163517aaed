#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "ble/measurement.h"
#include "common/event.h"
#include "common/result.h"

namespace ble {

// The measurement path of the peripheral: every reading turns the crank;
// while notifying, its 8-byte value is emitted and logged ("bt: watts: ..."),
// else it is dropped and counted, with a line at most once a second. No
// allocation per reading. Loop thread only.
class Notifier {
  public:
    // Announces one measurement value, as the Measurement characteristic's write does.
    using Emit = std::function<common::Status(std::span<const std::uint8_t>)>;

    // The clock's first reading starts the time base of the crank.
    Notifier(common::Now now, Emit emit);

    void reading(std::uint16_t power, std::uint8_t cadence);

    // Bluetooth went away: readings are dropped from here on.
    void pause() noexcept { notifying_ = false; }
    // Registered again: readings are notified, and the count of dropped ones starts afresh.
    void resume() noexcept;
    bool notifying() const noexcept { return notifying_; }

  private:
    common::Now now_;
    Emit emit_;
    CrankIntegrator crank_;
    bool notifying_ = true;
    unsigned long long dropped_ = 0;  // since Bluetooth went away
    bool droppedLogged_ = false;      // since Bluetooth went away
    common::Clock::time_point droppedLine_{};
};

}  // namespace ble
