/*
 * Integrates the cadence of queued events into running totals of crank revolutions and 1/1024 s
 * ticks, then packs both with the power into 8 bytes for the writer. Each turn of the loop either
 * settles the link, ends, or handles one event. The totals are doubles local to the loop;
 * reduceCounter wraps them only on their way into the payload. Readings dropped while the link is
 * away still advance them.
 */
#include "bridge/notifier.h"

#include <cmath>

#include "bridge/log.h"
#include "bridge/service_status.h"
#include "common/format.h"

namespace bridge {

namespace {

constexpr double ticksPerSecond = 1024;
constexpr double ticksPerMinute = 60 * ticksPerSecond;

// Low byte first: 682 (0x02AA) is stored as AA 02. The index is unchecked, so at must be 6 or
// less.
void putLittleEndian(std::array<std::uint8_t, 8>& payload, std::size_t at, std::uint16_t v) {
    payload[at] = static_cast<std::uint8_t>(v & 0xff);
    payload[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::uint16_t reduceCounter(double value) {
    // NaN and infinity have no integer value to cast.
    if (!std::isfinite(value)) {
        return 0;
    }
    double wrapped = std::fmod(std::trunc(value), 65536.0);  // exact, in (-65536, 65536)
    // fmod keeps the sign of its input, and casting a negative double to unsigned is undefined: -1
    // becomes 65535.
    if (wrapped < 0) {
        wrapped += 65536.0;
    }
    return static_cast<std::uint16_t>(wrapped);
}

void runPowerNotifier(EventQueue& events, const MonotonicClock& now, const MeasurementWriter& write,
                      NotifierLink* link) {
    auto lastUpdate = now();
    double totalRevs = 0;
    double elapsedTicks = 0;
    bool notifying = true;
    unsigned long long dropped = 0;  // since Bluetooth went away
    bool droppedLogged = false;      // since Bluetooth went away
    std::chrono::steady_clock::time_point droppedLine{};

    for (;;) {
        std::optional<Event> event;
        // Without a link the predicate is always false, so the Interrupted branch can use link
        // unchecked.
        const EventQueue::Receipt receipt =
            events.receiveUnless(event, [link] { return link && link->pending(); });
        if (receipt == EventQueue::Receipt::Interrupted) {
            // Setting up again waits for the stack: a wedged one stops the pings.
            ServiceStatus::BusyMark busy(serviceStatus(), ServiceStatus::Side::Bluetooth);
            notifying = link->settle();
            if (notifying) {
                dropped = 0;
                droppedLogged = false;
            }
            continue;
        }
        if (receipt == EventQueue::Receipt::Closed) {
            break;
        }
        ServiceStatus::BusyMark busy(serviceStatus(), ServiceStatus::Side::Bluetooth);
        const double rpm = event->Cadence;
        const auto at = now();
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at - lastUpdate);
        // Whole seconds plus the remaining nanoseconds, so long rides keep their precision.
        const double deltaT =
            static_cast<double>(since.count() /
                                1'000'000'000) +  // NOLINT(bugprone-integer-division)
            static_cast<double>(since.count() % 1'000'000'000) / 1e9;
        // The cadence is taken as constant since the last reading: 90 rpm over 1 s adds 1.5
        // revolutions and 1024 ticks.
        totalRevs += rpm / 60 * deltaT;
        elapsedTicks += ticksPerSecond * deltaT;

        const double completedRevs = std::floor(totalRevs);
        const double fracRev = totalRevs - completedRevs;
        const double timePerRev = ticksPerMinute / rpm;
        // Steps back from now by the unfinished part of a turn: with 1.5 revolutions at 90 rpm,
        // 1024 - 0.5 * 682.67 gives 682.67, sent as 682.
        const double lastRevTime = elapsedTicks - fracRev * timePerRev;

        if (!notifying) {
            ++dropped;
            if (!droppedLogged || at - droppedLine >= std::chrono::seconds(1)) {
                logPrintf("bt: waiting for Bluetooth, readings dropped so far: %llu\n", dropped);
                droppedLogged = true;
                droppedLine = at;
            }
            // The totals already include this interval; without this the next reading would count
            // it again.
            lastUpdate = at;
            continue;
        }

        std::array<std::uint8_t, 8> payload{};
        putLittleEndian(payload, 0, bleSignalDetectedFlag);
        putLittleEndian(payload, 2, event->Power);
        putLittleEndian(payload, 4, reduceCounter(completedRevs));
        putLittleEndian(payload, 6, reduceCounter(lastRevTime));

        // A failed write is only logged; the totals stand, so the next payload carries the
        // revolutions.
        if (common::IoResult result = write(payload); result.error) {
            logPrintf("bt: failed to write power characteristic: %s\n",
                      result.error->text().c_str());
        }
        const auto processingTime =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now() - at);
        logPrintf("bt: watts: %d  rpm: %s  completedRevs: %s  lastRevTime: %s processingTime: %s\n",
                  static_cast<int>(event->Power), common::formatWhole(rpm).c_str(),
                  common::formatWhole(completedRevs).c_str(),
                  common::formatWhole(lastRevTime).c_str(),
                  common::formatDuration(processingTime).c_str());
        // Uses at, not a fresh now(), so time spent writing and logging falls into the next
        // interval.
        lastUpdate = at;
    }
    logMsg("bt: BLE advertising stopped");
}

}  // namespace bridge
