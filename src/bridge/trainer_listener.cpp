#include "bridge/trainer_listener.h"

#include <cstdio>
#include <stop_token>
#include <string>

#include "ant/power_profile.h"
#include "bridge/ant_reset.h"
#include "bridge/fatal.h"
#include "bridge/log.h"
#include "bridge/service_status.h"
#include "bridge/usb_stick.h"
#include "device/device.h"
#include "loop/condition.h"
#include "loop/task.h"

namespace bridge {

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
    logPrintf("ant: several power sensors heard: %s; follow one with --device\n", list);
}

}  // namespace

void handleBroadcast(const ant::BroadcastMessage& msg, std::uint32_t deviceNumber,
                     EventQueue& events, HeardSensors& heard) {
    const ant::PageReading page = ant::decodeBroadcast(msg, deviceNumber);
    switch (page.verdict) {
        case ant::PageVerdict::TooShort:
            logPrintf("ant: skipped short broadcast of %zu bytes\n", msg.size());
            return;
        case ant::PageVerdict::IgnoredDevice:
            logPrintf("ant: received msg from ignored device %u\n", page.deviceNumber);
            return;
        case ant::PageVerdict::OtherDeviceType:
        case ant::PageVerdict::OtherPage:
            return;
        case ant::PageVerdict::Power:
            break;
    }
    logPrintf("ant: %u: power: %uW  cadence: %u rpm\n", page.deviceNumber,
              static_cast<unsigned>(page.power), static_cast<unsigned>(page.cadence));
    serviceStatus().reading(page.deviceNumber, page.power, page.cadence);
    if (events.trySend(Event{page.power, page.cadenceOrZero()}) == EventQueue::Offer::Full) {
        logPrintf("ant: dropped event, buffer full\n");
    }
    if (deviceNumber == 0 && heard.add(page.deviceNumber)) {
        logSeveralSensors(heard);
    }
}

void listenForTrainer(const StickOpener& open, std::uint16_t vendorId, std::uint16_t productId,
                      std::uint32_t deviceNumber, const std::shared_ptr<EventQueue>& events,
                      const device::Pause& pause, const device::Now& now) {
    CleanupGuard closeEvents([events] { events->close(); });
    auto opened = open(vendorId, productId);
    logPrintf("XXX %u %u\n", static_cast<unsigned>(vendorId), static_cast<unsigned>(productId));
    if (!opened) {
        fatalStop(opened.error());
    }
    std::shared_ptr<common::Stream> drv = std::move(opened).value();
    CleanupGuard closeTransport([drv] { drv->Close(); });
    logMsg("ant: device opened");
    must(resetAndWait(*drv));
    const device::ScanModeSetup setup = must(device::StartRxScanModeWait(*drv));
    for (const device::ResponseCode& answer : setup.nonZeroCodes) {
        logPrintf("ant: the stick answered %s with response code 0x%02x, going on\n",
                  answer.message, static_cast<unsigned>(answer.code));
    }
    logMsg("ant: scan mode started");

    device::BroadcastQueue msgs(device::broadcastQueueCapacity);
    common::Status pumpEnd;
    // The pump's stop token is never raised: it ends with the stick or the queue.
    loop::Task pump = loop::Task::start("bridge-pump", [&msgs, &pumpEnd, drv, &pause, &now] {
        pumpEnd = device::DumpBroadcastMessages(std::stop_token{}, drv, msgs, pause, now);
    });
    if (!pump) {
        fatalStop(common::Error("ant: cannot start the broadcast pump"));
    }
    logMsg("ant: listening...");
    HeardSensors heard;
    while (auto msg = msgs.receive()) {
        {
            ServiceStatus::BusyMark busy(serviceStatus(), ServiceStatus::Side::Ant);
            handleBroadcast(*msg, deviceNumber, *events, heard);
        }
        // The Bluetooth side takes the reading before the next message, as
        // a side of its own would: a reading is dropped only while it is busy.
        loop::yield();
    }
    pump.join();
    if (!pumpEnd) {
        // Clean-up as on the way out, then a failure status: a service that
        // has lost its stick must not end as if all were well. A stick that
        // stays silent on failing reads is restarted (and so reset) as well.
        const common::Error& end = pumpEnd.error();
        fatalStop(
            end.wrap(end.kind() == common::Error::Kind::TimedOut ? "ant" : "ant: lost the stick"));
    }
}

// events by value: the thread that runs this keeps the queue alive through it.
void ListenForTrainer(
    std::uint16_t vendorId, std::uint16_t productId, std::uint32_t deviceNumber,
    std::shared_ptr<EventQueue> events) {  // NOLINT(performance-unnecessary-value-param)
    listenForTrainer(openUsbStick, vendorId, productId, deviceNumber, events);
}

}  // namespace bridge
