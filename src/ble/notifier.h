#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "ble/heart_rate_measurement.h"
#include "ble/measurement.h"
#include "common/event.h"
#include "common/result.h"
#include "stick/event.h"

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

// The heart-rate path beside it: every page of the strap with a new beat or
// another rate becomes one Heart Rate Measurement value, emitted and logged
// ("bt: heart rate: ..."); while Bluetooth is away they are dropped (the
// power side counts what is lost). No allocation per reading. Loop thread only.
class HeartRateNotifier {
  public:
    using Emit = Notifier::Emit;

    explicit HeartRateNotifier(Emit emit) : emit_(std::move(emit)) {}

    void heartRate(const stick::HeartRateEvent& event);

    void pause() noexcept { notifying_ = false; }
    void resume() noexcept { notifying_ = true; }
    bool notifying() const noexcept { return notifying_; }

  private:
    Emit emit_;
    bool notifying_ = true;
};

}  // namespace ble
