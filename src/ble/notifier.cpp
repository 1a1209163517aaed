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

[[gnu::hot]] void Notifier::reading(std::uint16_t power, std::uint8_t cadence) {
    const common::Clock::time_point at = now_();
    // Dropped readings still turn the crank.
    const CrankIntegrator::Measurement m = crank_.add(power, cadence, at);

    if (!notifying_) {
        ++dropped_;
        if (!droppedLogged_ || at - droppedLine_ >= std::chrono::seconds(1)) {
            logging::logPrintf("bt: waiting for Bluetooth, readings dropped so far: %llu\n",
                               dropped_);
            droppedLogged_ = true;
            droppedLine_ = at;
        }
        return;
    }

    if (common::Status emitted = emit_(m.payload); !emitted) {
        logging::logPrintf("bt: failed to write power characteristic: %s\n",
                           emitted.error().text().c_str());
    }
    const auto processingTime = std::chrono::duration_cast<std::chrono::nanoseconds>(now_() - at);
    // "bt: watts: %d  rpm: %s  completedRevs: %s  lastRevTime: %s processingTime: %s",
    // the numbers as formatWhole and formatDuration give them, put together without printf.
    logging::logMsg(common::LineText()
                        .add("bt: watts: ")
                        .addUnsigned(power)
                        .add("  rpm: ")
                        .addUnsigned(cadence)
                        .add("  completedRevs: ")
                        .addWhole(m.completedRevs)
                        .add("  lastRevTime: ")
                        .addWhole(m.lastRevTime)
                        .add(" processingTime: ")
                        .addDuration(processingTime)
                        .view());
}

}  // namespace ble
