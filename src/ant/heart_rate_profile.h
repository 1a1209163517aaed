#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ant/message.h"
#include "common/clock.h"

// The ANT+ heart-rate profile as the bridge reads it: which broadcasts come
// from a strap, what each of its pages says, and the beats between one page
// and the next. Pure: no loop, no log, no allocation. Thread-safe: the
// functions; a HeartBeats belongs to its caller.
namespace ant {

// The data page that also carries the event time of the beat before.
inline constexpr std::uint8_t dataPageHeartRatePreviousBeat = 0x04;

// What the bytes of every heart-rate data page say (bytes 4 to 7 mean the
// same on each), and page 4's bytes 2 and 3.
struct HeartRatePage {
    std::uint8_t page = 0;                          // the data page number, toggle bit masked
    std::uint16_t beatTime = 0;                     // when the last beat was, 1/1024 s, rolls over
    std::uint8_t beatCount = 0;                     // beats so far, rolls over
    std::uint8_t heartRate = 0;                     // computed by the strap, bpm; 0: it has none
    std::optional<std::uint16_t> previousBeatTime;  // page 4: the beat before that one
};

enum class HeartRateVerdict {
    TooShort,         // shorter than the extended form: nothing else is read
    OtherDeviceType,  // not a heart-rate strap
    HeartRate,
};

struct HeartRateReading {
    HeartRateVerdict verdict = HeartRateVerdict::TooShort;
    std::uint32_t deviceNumber = 0;  // set from OtherDeviceType on
    HeartRatePage page;              // set for HeartRate
};

// Any data page of a strap counts. Reads nothing past the message.
HeartRateReading decodeHeartRate(const BroadcastMessage& msg) noexcept;

// The beats of one strap, page by page: whether a page has something to pass
// on, and the intervals between beats (1/1024 s) that its times prove.
// An interval is known when the count stepped by exactly 1 since the page
// before (this beat's time minus the last one's), or by 2 on page 4 (its
// previous beat time splits the two); a larger step, a count that did not
// move, the first page and a page after a reset give none.
class HeartBeats {
  public:
    static constexpr std::size_t maxIntervals = 2;
    // The event time rolls over every 64 s: a beat that long after the page
    // with the beat before is not measured by it.
    static constexpr std::chrono::seconds longestGap{60};

    struct Update {
        // A new beat, or a rate other than the one last passed on; never
        // for a rate of 0, after which the next page starts afresh.
        bool passOn = false;
        std::uint8_t heartRate = 0;
        std::array<std::uint16_t, maxIntervals> intervals{};  // oldest first
        std::uint8_t intervalCount = 0;
    };

    // One page of the strap, received at at.
    Update add(const HeartRatePage& page, common::Clock::time_point at) noexcept;
    // The next page starts afresh: no interval across the gap, and it is
    // passed on.
    void reset() noexcept;

  private:
    bool known_ = false;  // a page with a rate was seen since the start or reset
    std::uint8_t count_ = 0;
    std::uint16_t time_ = 0;
    common::Clock::time_point beatSeen_{};  // the page where the count last moved
    std::optional<std::uint8_t> passedOn_;  // the rate last passed on
};

}  // namespace ant
