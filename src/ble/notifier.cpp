#include "ble/notifier.h"

#include <cstdio>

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
    // "bt: watts: %d  rpm: %s  completedRevs: %s  lastRevTime: %s processingTime: %s",
    // the numbers as formatWhole and formatDuration give them, put together without printf.
    common::LineText line;
    line.add("bt: watts: ")
        .addUnsigned(power)
        .add("  rpm: ")
        .addUnsigned(cadence)
        .add("  completedRevs: ")
        .addWhole(m.completedRevs)
        .add("  lastRevTime: ")
        .addWhole(m.lastRevTime)
        .add(" processingTime: ")
        .addDuration(processingTime);
    logging::logMsg(logging::Priority::debug, line.view());
}

void HeartRateNotifier::heartRate(const stick::HeartRateEvent& event) {
    if (!notifying_) {
        return;
    }
    const std::span<const std::uint16_t> intervals(event.intervals.data(), event.intervalCount);
    const HeartRateValue value = encodeHeartRate(event.bpm, intervals);
    if (common::Status emitted = emit_(value.value()); !emitted) {
        logging::logPrintf(logging::Priority::warning,
                           "bt: failed to write heart rate characteristic: %s\n",
                           emitted.error().text().c_str());
    }
    if (!logging::enabled(logging::Priority::debug)) {
        return;
    }
    // Seconds to the millisecond, from whole numbers: "  rr: 0.422s 0.430s".
    char rr[8 + ant::HeartBeats::maxIntervals * 12] = "";
    std::size_t used = 0;
    for (std::uint16_t ticks : intervals) {
        const unsigned ms = (static_cast<unsigned>(ticks) * 1000U + 512U) / 1024U;
        const int w =
            std::snprintf(rr + used, sizeof rr - used, used == 0 ? "  rr: %u.%03us" : " %u.%03us",
                          ms / 1000U, ms % 1000U);
        if (w < 0 || static_cast<std::size_t>(w) >= sizeof rr - used) {
            break;
        }
        used += static_cast<std::size_t>(w);
    }
    logging::logPrintf(logging::Priority::debug, "bt: heart rate: %u bpm%s\n",
                       static_cast<unsigned>(event.bpm), rr);
}

}  // namespace ble
