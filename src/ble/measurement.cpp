#include "ble/measurement.h"

#include <cmath>
#include <cstddef>

namespace ble {

namespace {

constexpr double ticksPerSecond = 1024;
constexpr double ticksPerMinute = 60 * ticksPerSecond;

void putLittleEndian(std::array<std::uint8_t, 8>& payload, std::size_t at, std::uint16_t v) {
    payload[at] = static_cast<std::uint8_t>(v & 0xff);
    payload[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The running sums carry rounding noise far below a nanosecond; a revolution
// that ends that close to a tick ends on it, or truncation would lose the tick.
double onTickWithinNoise(double ticks) {
    const double tick = std::floor(ticks + 0.5);
    return std::fabs(ticks - tick) < 1e-6 ? tick : ticks;
}

}  // namespace

[[gnu::hot]] std::uint16_t reduceCounter(double value) {
    if (!std::isfinite(value)) {
        return 0;
    }
    // The remainder of the whole part by 65536, exact for every double (a
    // division by a power of two loses nothing), and without libm's fmod:
    // the program needs nothing else from libm, which then stays unloaded.
    const double whole = std::trunc(value);
    double wrapped = whole - 65536.0 * std::trunc(whole / 65536.0);  // in (-65536, 65536)
    if (wrapped < 0) {
        wrapped += 65536.0;
    }
    return static_cast<std::uint16_t>(wrapped);
}

[[gnu::hot]] double crankEventTime(double estimate, double previous, double now) {
    // The count proves the revolution ended by now; a time just after the
    // previous one would show an absurd cadence.
    return estimate > previous && estimate <= now ? estimate : now;
}

[[gnu::hot]] CrankIntegrator::Measurement CrankIntegrator::add(std::uint16_t power,
                                                               std::uint8_t cadence,
                                                               common::Clock::time_point at) {
    const double rpm = cadence;
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at - lastUpdate_);
    if (hadReading_ && since > longestCreditedGap) {
        since = longestCreditedGap;
    }
    hadReading_ = true;
    // Whole seconds plus the remaining nanoseconds, so long rides keep their precision.
    const double deltaT =
        static_cast<double>(since.count() / 1'000'000'000) +  // NOLINT(bugprone-integer-division)
        static_cast<double>(since.count() % 1'000'000'000) / 1e9;
    totalRevs_ += rpm / 60 * deltaT;
    elapsedTicks_ += ticksPerSecond * deltaT;
    lastUpdate_ = at;

    // Worked out at the reading where the count steps only: redone on a
    // later one at another cadence it would move without a revolution.
    // The count steps only with a cadence, so rpm is not 0 here.
    if (const double completedRevs = std::floor(totalRevs_); completedRevs > completedRevs_) {
        const double fracRev = totalRevs_ - completedRevs;
        const double timePerRev = ticksPerMinute / rpm;
        lastRevTime_ = crankEventTime(onTickWithinNoise(elapsedTicks_ - fracRev * timePerRev),
                                      lastRevTime_, elapsedTicks_);
        completedRevs_ = completedRevs;
    }

    Measurement m;
    m.completedRevs = completedRevs_;
    m.lastRevTime = lastRevTime_;

    putLittleEndian(m.payload, 0, bleSignalDetectedFlag);
    putLittleEndian(m.payload, 2, power);
    putLittleEndian(m.payload, 4, reduceCounter(m.completedRevs));
    putLittleEndian(m.payload, 6, reduceCounter(m.lastRevTime));
    return m;
}

}  // namespace ble
