/*
 * Decoding turns one broadcast into a page without keeping state; HeartBeats then compares
 * successive pages to find new beats and the intervals between them. It remembers the last count,
 * beat time and rate passed on, so pages must be added in order of arrival.
 */
#include "ant/heart_rate_profile.h"

#include "ant/power_profile.h"

namespace ant {

namespace {

std::uint16_t littleEndian(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// From earlier to later on the event time, which rolls over.
std::uint16_t ticksFrom(std::uint16_t earlier, std::uint16_t later) noexcept {
    // The cast wraps the difference to 16 bits: from 65530 to 10 is 16 ticks.
    return static_cast<std::uint16_t>(later - earlier);
}

}  // namespace

HeartRateReading decodeHeartRate(const BroadcastMessage& msg) noexcept {
    HeartRateReading reading;
    if (msg.size() < extendedBroadcastSize) {
        return reading;
    }
    reading.deviceNumber = msg.DeviceNumber();
    if (msg.DeviceType() != DEVICE_TYPE_HEART_RATE) {
        reading.verdict = HeartRateVerdict::OtherDeviceType;
        return reading;
    }
    const std::span<const std::uint8_t> content = msg.Content();
    reading.verdict = HeartRateVerdict::HeartRate;
    reading.page.page = static_cast<std::uint8_t>(content[0] & dataPageMask);
    reading.page.beatTime = littleEndian(content, 4);
    reading.page.beatCount = content[6];
    reading.page.heartRate = content[7];
    if (reading.page.page == dataPageHeartRatePreviousBeat) {
        reading.page.previousBeatTime = littleEndian(content, 2);
    }
    return reading;
}

HeartBeats::Update HeartBeats::add(const HeartRatePage& page,
                                   common::Clock::time_point at) noexcept {
    Update update;
    update.heartRate = page.heartRate;
    if (page.heartRate == 0) {
        // No rate, no beat to trust: the next page with one starts afresh.
        reset();
        return update;
    }
    const bool newBeat = known_ && page.beatCount != count_;
    // The count and the beat time both roll over, so after a long gap their differences are
    // ambiguous. The beat is still passed on, without intervals.
    if (newBeat && at - beatSeen_ < longestGap) {
        // Wraps as the count does: 255 to 1 is a step of 2. Steps above 2 yield no intervals.
        const std::uint8_t step = static_cast<std::uint8_t>(page.beatCount - count_);
        const std::uint16_t sinceLast = ticksFrom(time_, page.beatTime);
        if (step == 1 && sinceLast != 0) {
            update.intervals[0] = sinceLast;
            update.intervalCount = 1;
        } else if (step == 2 && page.previousBeatTime) {
            // The beat between lies strictly between the two that are known.
            const std::uint16_t first = ticksFrom(time_, *page.previousBeatTime);
            // With beats at 1000, 1900 and 2850, first is 900 and sinceLast 1850, giving 900 and
            // 950.
            if (first != 0 && first < sinceLast) {
                update.intervals[0] = first;
                update.intervals[1] = static_cast<std::uint16_t>(sinceLast - first);
                update.intervalCount = 2;
            }
        }
    }
    // Pages repeating a beat leave beatSeen_ alone, so the gap runs from the beat's first page.
    if (!known_ || newBeat) {
        beatSeen_ = at;
    }
    update.passOn = newBeat || passedOn_ != page.heartRate;
    if (update.passOn) {
        passedOn_ = page.heartRate;
    }
    known_ = true;
    count_ = page.beatCount;
    time_ = page.beatTime;
    return update;
}

void HeartBeats::reset() noexcept {
    // The old count and times may stay: nothing reads them until the next page has replaced them.
    known_ = false;
    passedOn_.reset();
}

}  // namespace ant
