#pragma once

#include <systemd/sd-event.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "loop/condition.h"
#include "loop/task.h"

namespace bridge {

// What the service manager hears: READY=1 once the bridge advertises, STATUS=
// with the last reading and the Bluetooth side's state, and watchdog pings.
// The texts go out from a task of its own (a fiber on the program's loop).
// Without NOTIFY_SOCKET every entry point returns at once: no task, no timer,
// nothing sent.
//
// Watchdog design: a loop that waits for work is healthy; one stuck while it
// handles an item is not. The pings come from a timer on the program's loop
// itself, so a wedged loop stops them by itself: the stick's and the
// Bluetooth side's work is all callbacks on that loop and holds no mark. It
// ticks every quarter of the watchdog interval and pings only when no mark is
// older than half of it.
//
// Thread-safe: everything but the destructor, which belongs to the owner.
class ServiceStatus {
  public:
    using Clock = std::chrono::steady_clock;
    // Sends one notification text, as sd_notify does.
    using Sender = std::function<void(const char* text)>;

    enum class Side : std::uint8_t { Ant, Bluetooth };
    static constexpr std::size_t sideCount = 2;

    struct Options {
        bool notify = false;                               // NOTIFY_SOCKET is set
        std::chrono::microseconds watchdog{0};             // 0: no watchdog
        std::chrono::milliseconds minGap{1000};            // between two STATUS texts
        std::chrono::milliseconds silence{5 * 60 * 1000};  // "no power sensor heard"
    };

    // NOTIFY_SOCKET and WATCHDOG_USEC of this process; a watchdog needs both.
    static Options fromEnvironment();

    explicit ServiceStatus(Options options, Sender send = sdNotify);
    ~ServiceStatus();
    ServiceStatus(const ServiceStatus&) = delete;
    ServiceStatus& operator=(const ServiceStatus&) = delete;

    bool enabled() const noexcept { return options_.notify; }

    // The Bluetooth side advertises: READY=1 the first time, then its status.
    void bluetoothReady();
    // bluetoothd or hci0 went away; the bridge waits for it.
    void bluetoothGone();
    void appsConnected(unsigned count);
    // One power page heard; cadence 0xFF: the sensor has none. No allocation;
    // only the first page after a quiet spell wakes the status task, which
    // sends at most one text per minGap.
    void reading(std::uint32_t device, std::uint16_t power, std::uint8_t cadence);
    // STOPPING=1 with the reason, sent from the calling thread, once.
    void stopping(std::string_view reason);

    // The text STATUS= would carry at now.
    std::string statusText(Clock::time_point now) const;

    // Held by a loop while it handles one item; marks may nest.
    class BusyMark {
      public:
        BusyMark(ServiceStatus& status, Side side) noexcept;
        ~BusyMark();
        BusyMark(const BusyMark&) = delete;
        BusyMark& operator=(const BusyMark&) = delete;

      private:
        ServiceStatus* status_;  // null when there is no watchdog
        Side side_;
        std::int64_t previous_ = 0;
    };

    // 0 when there is no watchdog; else how often the timer ticks.
    std::chrono::microseconds pingPeriod() const noexcept;
    // One tick: WATCHDOG=1 once READY is out and no mark is older than half
    // the watchdog interval at now. True when it pinged.
    bool pingIfHealthy(Clock::time_point now);

    // Starts the ticks on the loop (once; nothing without a watchdog). This
    // object must outlive the loop. The loop's thread.
    common::Status startPings(sd_event* loop);

    static void sdNotify(const char* text);

  private:
    enum class BluetoothState : std::uint8_t { Starting, Advertising, Gone };
    struct Reading {
        std::uint32_t device = 0;
        std::uint16_t power = 0;
        std::uint8_t cadence = 0;
    };

    void changed(std::unique_lock<std::mutex>& lock);
    std::string textLocked(Clock::time_point now) const;
    std::optional<Clock::time_point> silenceDeadlineLocked(Clock::time_point now) const;
    void run();

    const Options options_;
    const Sender send_;
    const Clock::time_point started_;

    mutable std::mutex mu_;
    loop::Condition wake_;
    // All guarded by mu_.
    std::optional<Reading> reading_;
    Clock::time_point heard_;
    BluetoothState bluetooth_ = BluetoothState::Starting;
    int apps_ = -1;  // -1: not known
    bool dirty_ = false;
    bool readyAsked_ = false;
    bool readyDue_ = false;
    bool waiting_ = false;  // the task waits for a change
    bool stop_ = false;

    std::mutex sendMu_;  // orders READY before the first ping
    std::atomic<bool> readySent_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> withheld_{false};  // the last tick withheld its ping
    std::atomic<bool> pingsStarted_{false};
    std::array<std::atomic<std::int64_t>, sideCount> busySince_{};  // ns; 0: waiting

    loop::Task task_;  // only when enabled
};

// The process-wide instance, made from the environment on first use and
// never destroyed (the process ends without unwinding).
ServiceStatus& serviceStatus();

}  // namespace bridge
