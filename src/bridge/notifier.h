#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "bridge/event.h"
#include "common/stream.h"

namespace bridge {

// Flags of the Cycling Power Measurement: only crank revolution data present.
inline constexpr std::uint16_t bleSignalDetectedFlag = 0x0020;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Writes one measurement value, as the Measurement characteristic's write does.
using MeasurementWriter = std::function<common::IoResult(std::span<const std::uint8_t>)>;

// A counter field: truncated toward zero, then taken modulo 65536; 0 when not finite.
std::uint16_t reduceCounter(double value);

// When the revolution that just completed ended, in 1/1024 s: estimate, when
// it lies after the previous revolution's end and not after now, else now.
// Apps work out the cadence from successive ends, so an end must never go back.
double crankEventTime(double estimate, double previous, double now);

// The crank data that BLE apps expect, integrated from each reading's
// instantaneous cadence over the time since the one before. Like a crank
// sensor's, the pair describes the last completed revolution: it changes only
// when the count steps and holds otherwise, also without cadence. Belongs to
// one thread.
class CrankIntegrator {
  public:
    struct Measurement {
        double completedRevs = 0;               // whole revolutions since the start
        double lastRevTime = 0;                 // when the last one ended, in 1/1024 s
        std::array<std::uint8_t, 8> payload{};  // the Measurement characteristic's value
    };

    // start is the time base: the first reading is credited the time since it.
    explicit CrankIntegrator(std::chrono::steady_clock::time_point start) : lastUpdate_(start) {}

    // One reading taken at at; the next one counts from here.
    Measurement add(const Event& event, std::chrono::steady_clock::time_point at);

  private:
    std::chrono::steady_clock::time_point lastUpdate_;
    double totalRevs_ = 0;
    double elapsedTicks_ = 0;
    double completedRevs_ = 0;  // as last sent
    double lastRevTime_ = 0;    // as last sent
};

// The Bluetooth side as the notifier loop sees it.
class NotifierLink {
  public:
    virtual ~NotifierLink() = default;
    // Whether settle() has something to do. Any thread; tested under the
    // queue's lock, so it must be cheap and take no lock of its own. Whoever
    // makes it true wakes the queue's receivers afterwards.
    virtual bool pending() const = 0;
    // On the notifier's thread: brings the Bluetooth side up to date (sets
    // it up again, or notes that it went away). True while readings are to
    // be notified.
    virtual bool settle() = 0;
};

// Turns every event into one 8-byte measurement, written and logged, until
// events is closed and drained. The clock's first reading starts the
// notifier's time base. While link says Bluetooth is away the readings still
// count for the crank revolutions but are neither written nor logged one by
// one: a line says how many were dropped, at most once a second. Runs on the
// calling thread.
void runPowerNotifier(EventQueue& events, const MonotonicClock& now, const MeasurementWriter& write,
                      NotifierLink* link = nullptr);

}  // namespace bridge
