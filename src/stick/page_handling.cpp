#include "stick/page_handling.h"

#include <cstdio>

#include "ant/power_profile.h"
#include "common/format.h"
#include "log/log.h"
#include "service/service_status.h"

namespace stick {

bool HeardSensors::add(std::uint32_t number) noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
        if (numbers_[i] == number) {
            return false;
        }
    }
    if (count_ == room) {
        return false;
    }
    numbers_[count_++] = number;
    return count_ > 1;
}

namespace {

void logSeveralSensors(const HeardSensors& heard) {
    // 16 numbers of at most 7 digits with their separators fit.
    char list[HeardSensors::room * 9 + 1] = "";
    std::size_t used = 0;
    for (std::uint32_t n : heard.numbers()) {
        int w = std::snprintf(list + used, sizeof list - used, used == 0 ? "%u" : ", %u", n);
        if (w < 0 || static_cast<std::size_t>(w) >= sizeof list - used) {
            break;
        }
        used += static_cast<std::size_t>(w);
    }
    logging::logPrintf("ant: several power sensors heard: %s; follow one with --device\n", list);
}

}  // namespace

[[gnu::hot]] void handleBroadcast(const ant::BroadcastMessage& msg, std::uint32_t deviceNumber,
                                  ReadingSink& sink, HeardSensors& heard) {
    const ant::PageReading page = ant::decodeBroadcast(msg, deviceNumber);
    switch (page.verdict) {
        case ant::PageVerdict::TooShort:
            logging::logPrintf("ant: skipped short broadcast of %zu bytes\n", msg.size());
            return;
        case ant::PageVerdict::IgnoredDevice:
            logging::logPrintf("ant: received msg from ignored device %u\n", page.deviceNumber);
            return;
        case ant::PageVerdict::OtherDeviceType:
        case ant::PageVerdict::OtherPage:
            return;
        case ant::PageVerdict::Power:
            break;
    }
    // "ant: %u: power: %uW  cadence: %u rpm", put together without printf.
    logging::logMsg(common::LineText()
                        .add("ant: ")
                        .addUnsigned(page.deviceNumber)
                        .add(": power: ")
                        .addUnsigned(page.power)
                        .add("W  cadence: ")
                        .addUnsigned(page.cadence)
                        .add(" rpm")
                        .view());
    service::processStatus().reading(page.deviceNumber, page.power, page.cadence);
    sink.reading(Event{page.power, page.cadenceOrZero()});
    if (deviceNumber == 0 && heard.add(page.deviceNumber)) {
        logSeveralSensors(heard);
    }
}

}  // namespace stick
