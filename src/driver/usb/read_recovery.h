#pragma once

#include <chrono>
#include <optional>

#include "common/error.h"
#include "common/event.h"
#include "common/result.h"

namespace usb {

// What the transport does about IN transfers that keep failing: a pause
// before each next one, 10 ms doubling up to 1 s, and an end once they have
// failed for noDataLimit with no byte from the stick in between. Pure: the
// caller gives the time and keeps the timer.
class ReadRecovery {
  public:
    static constexpr std::chrono::milliseconds firstPause{10};
    static constexpr std::chrono::milliseconds longestPause{1000};
    static constexpr std::chrono::milliseconds noDataLimit{30000};

    explicit ReadRecovery(std::chrono::milliseconds first = firstPause,
                          std::chrono::milliseconds longest = longestPause) noexcept
        : first_(first), longest_(longest), next_(first) {}

    // A read failed at now with error: the pause before the next read, or
    // the error that ends reading. That is error itself when nothing more
    // can come (kind DeviceGone or EndOfStream), or, once reads have failed
    // for noDataLimit, "no data from the stick for 30s: <error>" of kind TimedOut.
    common::Result<std::chrono::milliseconds> failed(common::Clock::time_point now,
                                                     const common::Error& error);
    // Bytes came: the stick works, so the pauses and the no-data time start over.
    void bytesArrived() noexcept;

  private:
    std::chrono::milliseconds first_;
    std::chrono::milliseconds longest_;
    std::chrono::milliseconds next_;
    std::optional<common::Clock::time_point> failingSince_;
};

}  // namespace usb
