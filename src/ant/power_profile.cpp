/*
 * Sorts one broadcast by a row of checks that each return early, so the verdict names the first
 * one that failed and the fields behind it keep their defaults.
 */
#include "ant/power_profile.h"

namespace ant {

[[gnu::hot]] PageReading decodeBroadcast(const BroadcastMessage& msg,
                                         std::uint32_t deviceNumber) noexcept {
    PageReading reading;
    if (msg.size() < extendedBroadcastSize) {
        return reading;
    }
    reading.deviceNumber = msg.DeviceNumber();
    if (deviceNumber != 0 && reading.deviceNumber != deviceNumber) {
        reading.verdict = PageVerdict::IgnoredDevice;
        return reading;
    }
    if (msg.DeviceType() != DEVICE_TYPE_POWER) {
        reading.verdict = PageVerdict::OtherDeviceType;
        return reading;
    }
    // The mask drops bit 7, so first bytes 0x10 and 0x90 both pass as the power page.
    if ((msg.Content()[0] & dataPageMask) != dataPageCyclingPower) {
        reading.verdict = PageVerdict::OtherPage;
        return reading;
    }
    const PowerMessage cur(msg);
    reading.verdict = PageVerdict::Power;
    reading.power = cur.InstantaneousPower();
    reading.cadence = cur.InstantaneousCadence();
    return reading;
}

}  // namespace ant
