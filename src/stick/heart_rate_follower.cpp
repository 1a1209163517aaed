/*
 * Takes the heart-rate pages out of the broadcasts and narrows them to one strap. offer() decodes
 * a page, decides from followed_ and heard_ whether its strap counts, then feeds it to beats_,
 * whose update goes to the log, the service status and, if passOn is set, the sink. beats_ holds
 * the history of one strap at a time, so it is reset before another strap's page is added.
 */
#include "stick/heart_rate_follower.h"

#include "log/log.h"
#include "service/service_status.h"

namespace stick {

HeartRateFollower::HeartRateFollower(std::uint32_t chosen, common::Now now)
    : chosen_(chosen),
      now_(std::move(now)),
      followed_(chosen != 0 ? std::optional(chosen) : std::nullopt) {}

bool HeartRateFollower::offer(const ant::BroadcastMessage& msg, ReadingSink& sink) {
    const ant::HeartRateReading reading = ant::decodeHeartRate(msg);
    if (reading.verdict != ant::HeartRateVerdict::HeartRate) {
        return false;
    }
    const std::uint32_t strap = reading.deviceNumber;
    const common::Clock::time_point at = now_();
    if (!followed_) {
        followed_ = strap;
        logging::logMsgf("ant: following heart-rate strap %u", strap);
    } else if (strap != *followed_) {
        // A chosen strap is never swapped. Otherwise, with the followed one last heard at 100 s, a
        // neighbour's page at 129 s is dropped and one at 130 s takes over.
        if (chosen_ != 0 || at - heard_ < strapSwitch) {
            logging::logPrintf(logging::Priority::debug,
                               "ant: received msg from ignored device %u\n", strap);
            // Still true, or the power side would get a strap's page.
            return true;
        }
        logging::logMsgf("ant: following heart-rate strap %u (%u not heard for %llds)", strap,
                         *followed_, static_cast<long long>(strapSwitch.count()));
        followed_ = strap;
        beats_.reset();
    } else if (at - heard_ >= strapSilence) {
        beats_.reset();
    }
    heard_ = at;

    const ant::HeartBeats::Update update = beats_.add(reading.page, at);
    logging::logPrintf(logging::Priority::debug, "ant: %u: heart rate: %u bpm\n", strap,
                       static_cast<unsigned>(update.heartRate));
    service::processStatus().heartRate(strap, update.heartRate);
    if (update.passOn) {
        HeartRateEvent event;
        event.bpm = update.heartRate;
        event.intervalCount = update.intervalCount;
        event.intervals = update.intervals;
        sink.heartRate(event);
    }
    return true;
}

}  // namespace stick
