/*
 * Turns one broadcast into at most one reading. handleBroadcast offers the page to the heart-rate
 * side first, decodes what is left as power data, and drops it early unless the verdict is Power.
 * With deviceNumber 0 the decoder has no device to filter by, so FollowedSensor decides whose
 * power pages pass; its state lasts from call to call and must be the same object each time.
 */
#include "stick/page_handling.h"

#include "ant/power_profile.h"
#include "common/format.h"
#include "log/log.h"
#include "service/service_status.h"

namespace stick {

bool FollowedSensor::powerPage(std::uint32_t number) {
    const common::Clock::time_point now = now_();
    if (!number_) {
        logging::logPrintf(
            "ant: following power sensor %u, the first one heard; choose one with --device\n",
            number);
    } else if (*number_ != number) {
        // Checked on the other sensor's page: the silence needs no timer.
        if (now - lastPage_ < followedSilence) {
            // lastPage_ is left alone, so a refused sensor can't prolong the wait: with the last
            // page at 10 s, a rival is refused at 39 s and followed from 40 s.
            return false;
        }
        logging::logPrintf("ant: power sensor %u silent for %s, following %u\n", *number_,
                           common::formatDuration(followedSilence).c_str(), number);
    }
    // Also reached by the followed sensor's own pages, where only lastPage_ changes.
    number_ = number;
    lastPage_ = now;
    return true;
}

namespace {

void logIgnored(std::uint32_t number) {
    logging::logPrintf(logging::Priority::debug, "ant: received msg from ignored device %u\n",
                       number);
}

}  // namespace

[[gnu::hot]] void handleBroadcast(const ant::BroadcastMessage& msg, std::uint32_t deviceNumber,
                                  ReadingSink& sink, FollowedSensor& followed,
                                  HeartRateFollower* heartRate) {
    if (heartRate != nullptr && heartRate->offer(msg, sink)) {
        return;
    }
    const ant::PageReading page = ant::decodeBroadcast(msg, deviceNumber);
    switch (page.verdict) {
        case ant::PageVerdict::TooShort:
            logging::logPrintf(logging::Priority::debug,
                               "ant: skipped short broadcast of %zu bytes\n", msg.size());
            return;
        case ant::PageVerdict::IgnoredDevice:
            logIgnored(page.deviceNumber);
            return;
        case ant::PageVerdict::OtherDeviceType:
            return;
        case ant::PageVerdict::OtherPage:
            // Asks ignores(), which changes nothing: a page without power must neither start
            // following a sensor nor count as a sign of life from it.
            if (deviceNumber == 0 && followed.ignores(page.deviceNumber)) {
                logIgnored(page.deviceNumber);
            }
            return;
        case ant::PageVerdict::Power:
            // powerPage() may switch sensors and restarts the silence, so call it once per power
            // page. A chosen device skips it.
            if (deviceNumber == 0 && !followed.powerPage(page.deviceNumber)) {
                logIgnored(page.deviceNumber);
                return;
            }
            break;
    }
    // "ant: %u: power: %uW  cadence: %u rpm", put together without printf.
    if (logging::enabled(logging::Priority::debug)) {
        common::LineText line;
        line.add("ant: ")
            .addUnsigned(page.deviceNumber)
            .add(": power: ")
            .addUnsigned(page.power)
            .add("W  cadence: ")
            .addUnsigned(page.cadence)
            .add(" rpm");
        logging::logMsg(logging::Priority::debug, line.view());
    }
    // The status gets the cadence as decoded, while the event takes cadenceOrZero(), since Event
    // has no other way to say there is none.
    service::processStatus().reading(page.deviceNumber, page.power, page.cadence);
    sink.reading(Event{page.power, page.cadenceOrZero()});
}

}  // namespace stick
