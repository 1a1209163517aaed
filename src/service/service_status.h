#pragma once

#include <systemd/sd-event.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/event.h"
#include "common/result.h"

namespace service {

// What the service manager hears: READY=1 once the bridge advertises (or
// waits for a bluetoothd that was not there at its start), STATUS=
// with the last reading and the Bluetooth side's state, and watchdog pings.
// The STATUS texts go out from the program's loop: at most one per minGap (a
// timer ends the gap; a change meanwhile goes out at its end), and a timer
// notices a reading gone stale and the silence. Without NOTIFY_SOCKET every
// entry point returns at once: no timer, nothing sent.
//
// Watchdog: the pings come from a timer on the program's loop, every quarter
// of the interval; all work is callbacks on that loop, so a loop wedged in one
// stops the pings by itself and the manager restarts the bridge.
//
// Loop thread only, but stopping(), which a fatal stop calls from whichever
// thread raised it.
class ServiceStatus {
  public:
    // Sends one notification text, as sd_notify does.
    using Sender = std::function<void(const char* text)>;

    struct Options {
        bool notify = false;                               // NOTIFY_SOCKET is set
        std::chrono::microseconds watchdog{0};             // 0: no watchdog
        std::chrono::milliseconds minGap{1000};            // between two STATUS texts
        std::chrono::milliseconds stale{5000};             // "trainer N: no page for ..."
        std::chrono::milliseconds silence{5 * 60 * 1000};  // "no power sensor heard"
        // A strap lost: the follower hands nothing on after this long either.
        std::chrono::milliseconds strapSilence{5 * 1000};
        // What the texts are made at; the timers only wake the status to look.
        common::Now now = common::Clock::now;
    };

    // NOTIFY_SOCKET and WATCHDOG_USEC of this process; a watchdog needs both.
    static Options fromEnvironment();

    explicit ServiceStatus(Options options, Sender send = sdNotify);
    ~ServiceStatus();
    ServiceStatus(const ServiceStatus&) = delete;
    ServiceStatus& operator=(const ServiceStatus&) = delete;

    bool enabled() const noexcept { return options_.notify; }

    // Sends the STATUS texts from loop from here on, the first at once. Once;
    // this object must outlive the loop. Until then only READY=1 goes out.
    common::Status attach(sd_event* loop);

    // The Bluetooth side advertises: READY=1 the first time, then its status.
    void bluetoothReady();
    // bluetoothd or the adapter went away, or bluetoothd is not there yet
    // (then READY=1 too); the bridge waits for what waitingFor names, such as
    // "waiting for adapter hci1".
    void bluetoothGone(std::string waitingFor = "waiting for bluetoothd");
    void appsConnected(unsigned count);
    // One power page heard; cadence 0xFF: the sensor has none. No allocation
    // and, within a gap, no system call.
    void reading(std::uint32_t device, std::uint16_t power, std::uint8_t cadence);
    // A heart-rate strap is passed on: the status says its rate from here on.
    void followHeartRate();
    // One page of the followed strap; bpm 0: it has no rate. Costs as a reading.
    void heartRate(std::uint32_t strap, std::uint8_t bpm);
    // STOPPING=1 with the reason, sent from the calling thread, once.
    void stopping(std::string_view reason);

    // The text STATUS= would carry at now.
    std::string statusText(common::Clock::time_point now) const;

    // 0 when there is no watchdog; else how often the pings go out.
    std::chrono::microseconds pingPeriod() const noexcept;
    // WATCHDOG=1, once READY is out. True when it pinged.
    bool ping();

    // Starts the pings on the loop (once; nothing without a watchdog). This
    // object must outlive the loop.
    common::Status startPings(sd_event* loop);

    static void sdNotify(const char* text);

  private:
    enum class BluetoothState : std::uint8_t { Starting, Advertising, Gone };
    struct Reading {
        std::uint32_t device = 0;
        std::uint16_t power = 0;
        std::uint8_t cadence = 0;
    };
    struct HeartRate {
        std::uint32_t strap = 0;
        std::uint8_t bpm = 0;
    };

    // READY=1 with the status, once.
    void ready();
    // A change: sent now, or at the end of the gap under way.
    void changed();
    // Sends the text if it differs from the last one sent, then starts a gap.
    void flush(bool ready);
    void onGapEnd();
    void onSilence();
    // Arms the timer for the next time the text turns by itself (the reading
    // goes stale, the silence begins), if one is ahead.
    void armSilence(common::Clock::time_point now);
    void onStrapSilence();
    std::string heartRateText(common::Clock::time_point now) const;

    const Options options_;
    const Sender send_;
    const common::Clock::time_point started_;

    std::optional<Reading> reading_;
    common::Clock::time_point heard_;
    bool heartRateFollowed_ = false;
    std::optional<HeartRate> heartRate_;
    common::Clock::time_point strapHeard_;
    BluetoothState bluetooth_ = BluetoothState::Starting;
    std::string waitingFor_;  // while Gone
    int apps_ = -1;           // -1: not known
    bool dirty_ = false;
    bool readySent_ = false;
    std::string sent_;  // the last STATUS text

    std::unique_ptr<common::Timer> gap_;           // armed while a gap runs
    std::unique_ptr<common::Timer> silence_;       // armed while the text may still turn by itself
    common::Clock::time_point silenceAt_{};        // when it fires
    std::unique_ptr<common::Timer> strapSilence_;  // armed while the strap's rate may go stale
    std::unique_ptr<common::Timer> pings_;
    // Set by stopping(), which a fatal stop may call from another thread.
    std::atomic<bool> stopped_{false};
};

// The process-wide instance, made from the environment on first use and
// never destroyed (the process ends without unwinding).
ServiceStatus& processStatus();

}  // namespace service
