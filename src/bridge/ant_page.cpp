/*
 * Sorts a broadcast by size, device number, device type and page, and reads power and cadence only
 * once all four checks have passed.
 */
#include "bridge/ant_page.h"

namespace bridge {

Event PageReading::event() const noexcept {
    // The unavailable mark must not reach the notifier as a real cadence, so it becomes 0.
    return Event{power, cadence == antCadenceUnavailable ? std::uint8_t{0} : cadence};
}

PageReading decodeBroadcast(const ant::BroadcastMessage& msg, std::uint32_t deviceNumber) noexcept {
    PageReading reading;
    if (msg.size() < ant::extendedBroadcastSize) {
        return reading;
    }
    reading.deviceNumber = msg.DeviceNumber();
    // Zero accepts every device. The number is stored before this check, so an ignored device's
    // reading still carries it.
    if (deviceNumber != 0 && reading.deviceNumber != deviceNumber) {
        reading.verdict = PageVerdict::IgnoredDevice;
        return reading;
    }
    if (msg.DeviceType() != ant::DEVICE_TYPE_POWER) {
        reading.verdict = PageVerdict::OtherDeviceType;
        return reading;
    }
    if ((msg.Content()[0] & antDataPageMask) != antDataPageCyclingPower) {
        reading.verdict = PageVerdict::OtherPage;
        return reading;
    }
    const ant::PowerMessage cur(msg);
    reading.verdict = PageVerdict::Power;
    reading.power = cur.InstantaneousPower();
    reading.cadence = cur.InstantaneousCadence();
    return reading;
}

}  // namespace bridge
