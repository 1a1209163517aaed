#include "common/event.h"

#include <time.h>

namespace common {

Timer::Timer(sd_event* loop, std::function<void()> fired) : loop_(loop), fired_(std::move(fired)) {}

bool Timer::arm(std::chrono::microseconds after) noexcept {
    const auto usec = static_cast<std::uint64_t>(after.count() < 0 ? 0 : after.count());
    if (!source_) {
        sd_event_source* raw = nullptr;
        // To the microsecond: sd-event's default accuracy would let a pause
        // of 10 ms slip by up to 250 ms.
        if (sd_event_add_time_relative(loop_, &raw, CLOCK_MONOTONIC, usec, 1, &Timer::onTime,
                                       this) < 0) {
            return false;
        }
        source_.reset(raw);
        return true;
    }
    return sd_event_source_set_time_relative(source_.get(), usec) >= 0 &&
           sd_event_source_set_enabled(source_.get(), SD_EVENT_ONESHOT) >= 0;
}

[[gnu::hot]] void Timer::disarm() noexcept {
    if (source_) {
        (void)sd_event_source_set_enabled(source_.get(), SD_EVENT_OFF);
    }
}

bool Timer::armed() const noexcept {
    int enabled = SD_EVENT_OFF;
    return source_ && sd_event_source_get_enabled(source_.get(), &enabled) >= 0 &&
           enabled != SD_EVENT_OFF;
}

int Timer::onTime(sd_event_source*, std::uint64_t, void* userdata) noexcept {
    auto* timer = static_cast<Timer*>(userdata);
    // One-shot: sd-event has switched the source off before calling.
    if (timer->fired_) {
        timer->fired_();
    }
    return 0;
}

Now loopClock(sd_event* loop) {
    return [loop]() noexcept {
        std::uint64_t usec = 0;
        if (sd_event_now(loop, CLOCK_MONOTONIC, &usec) < 0) {
            return Clock::now();
        }
        return Clock::time_point(std::chrono::microseconds(usec));
    };
}

}  // namespace common
