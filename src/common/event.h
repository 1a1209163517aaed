#pragma once

#include <systemd/sd-event.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/clock.h"

// The program's one event loop (sd-event) and what its owners hold of it.
namespace common {

struct EventLoopUnref {
    void operator()(sd_event* loop) const noexcept { sd_event_unref(loop); }
};
using EventLoopPtr = std::unique_ptr<sd_event, EventLoopUnref>;

// Disabled as it goes, so that a source shared with sd-event never fires for a gone owner.
struct EventSourceUnref {
    void operator()(sd_event_source* source) const noexcept {
        sd_event_source_disable_unref(source);
    }
};
using EventSourcePtr = std::unique_ptr<sd_event_source, EventSourceUnref>;

// One deadline on the loop, on CLOCK_MONOTONIC: the callback given at
// construction runs on the loop when it passes. Re-arming moves it and
// allocates nothing. Loop thread only.
class Timer {
  public:
    Timer(sd_event* loop, std::function<void()> fired);
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Fires after this long from now (replacing a deadline already set).
    // False when the loop refused it (out of memory).
    bool arm(std::chrono::microseconds after) noexcept;
    void disarm() noexcept;
    bool armed() const noexcept;

  private:
    static int onTime(sd_event_source* source, std::uint64_t usec, void* userdata) noexcept;

    sd_event* loop_;
    std::function<void()> fired_;
    EventSourcePtr source_;  // made on first arm, then kept
};

// The loop's clock: the time it woke up for the work it runs now
// (sd_event_now), so that the time stamps of a page cost no clock read of
// their own; the clock itself before the loop's first wake-up.
Now loopClock(sd_event* loop);

}  // namespace common
