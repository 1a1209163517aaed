#include "ble/notifier.h"

#include "common/format.h"
#include "log/log.h"

namespace ble {

Notifier::Notifier(common::Now now, Emit emit)
    : now_(std::move(now)), emit_(std::move(emit)), crank_(now_()) {}

void Notifier::resume() noexcept {
    notifying_ = true;
    dropped_ = 0;
    droppedLogged_ = false;
}

void Notifier::reading(std::uint16_t power, std::uint8_t cadence) {
    const common::Clock::time_point at = now_();
    // Dropped readings still turn the crank.
    const CrankIntegrator::Measurement m = crank_.add(power, cadence, at);

    if (!notifying_) {
        ++dropped_;
        if (!droppedLogged_ || at - droppedLine_ >= std::chrono::seconds(1)) {
            // The first says it; the count each second after it is detail.
            logging::logPrintf(droppedLogged_ ? logging::Priority::debug : logging::Priority::info,
                               "bt: waiting for Bluetooth, readings dropped so far: %llu\n",
                               dropped_);
            droppedLogged_ = true;
            droppedLine_ = at;
        }
        return;
    }

    if (common::Status emitted = emit_(m.payload); !emitted) {
        logging::logPrintf(logging::Priority::warning,
                           "bt: failed to write power characteristic: %s\n",
                           emitted.error().text().c_str());
    }
    if (!logging::enabled(logging::Priority::debug)) {
        return;  // the texts below are made only for a line that is written
    }
    const auto processingTime = std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - at);
    logging::logPrintf(
        logging::Priority::debug,
        "bt: watts: %d  rpm: %s  completedRevs: %s  lastRevTime: %s processingTime: %s\n",
        static_cast<int>(power), common::formatWhole(cadence).c_str(),
        common::formatWhole(m.completedRevs).c_str(), common::formatWhole(m.lastRevTime).c_str(),
        common::formatDuration(processingTime).c_str());
}

}  // namespace ble
