#include "driver/usb/read_recovery.h"

#include <algorithm>

#include "common/format.h"

namespace usb {

common::Result<std::chrono::milliseconds> ReadRecovery::failed(common::Clock::time_point now,
                                                               const common::Error& error) {
    if (error.kind() == common::Error::Kind::DeviceGone ||
        error.kind() == common::Error::Kind::EndOfStream) {
        return error;
    }
    if (!failingSince_) {
        failingSince_ = now;
    } else if (now - *failingSince_ >= noDataLimit) {
        return common::Error("no data from the stick for " + common::formatDuration(noDataLimit) +
                                 ": " + error.text(),
                             common::Error::Kind::TimedOut);
    }
    const std::chrono::milliseconds pause = next_;
    next_ = std::min(next_ * 2, longest_);
    return pause;
}

[[gnu::hot]] void ReadRecovery::bytesArrived() noexcept {
    next_ = first_;
    failingSince_.reset();
}

}  // namespace usb
