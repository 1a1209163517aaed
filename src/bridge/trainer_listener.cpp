#include "bridge/trainer_listener.h"

#include <stop_token>
#include <thread>

#include "bridge/ant_page.h"
#include "bridge/ant_reset.h"
#include "bridge/fatal.h"
#include "bridge/log.h"
#include "bridge/service_status.h"
#include "bridge/usb_stick.h"
#include "device/device.h"

namespace bridge {

void handleBroadcast(const ant::BroadcastMessage& msg, std::uint32_t deviceNumber,
                     EventQueue& events) {
    const PageReading page = decodeBroadcast(msg, deviceNumber);
    switch (page.verdict) {
        case PageVerdict::TooShort:
            logPrintf("ant: skipped short broadcast of %zu bytes\n", msg.size());
            return;
        case PageVerdict::IgnoredDevice:
            logPrintf("ant: received msg from ignored device %u\n", page.deviceNumber);
            return;
        case PageVerdict::OtherDeviceType:
        case PageVerdict::OtherPage:
            return;
        case PageVerdict::Power:
            break;
    }
    logPrintf("ant: %u: power: %uW  cadence: %u rpm\n", page.deviceNumber,
              static_cast<unsigned>(page.power), static_cast<unsigned>(page.cadence));
    serviceStatus().reading(page.deviceNumber, page.power, page.cadence);
    if (events.trySend(page.event()) == EventQueue::Offer::Full) {
        logPrintf("ant: dropped event, buffer full\n");
    }
}

void listenForTrainer(const StickOpener& open, std::uint16_t vendorId, std::uint16_t productId,
                      std::uint32_t deviceNumber, const std::shared_ptr<EventQueue>& events) {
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
    must(device::StartRxScanModeWait(*drv));
    logMsg("ant: scan mode started");

    device::BroadcastQueue msgs(device::broadcastQueueCapacity);
    common::Status pumpEnd;
    // The thread's own stop token is raised only when this function unwinds,
    // after the pump has ended, so in running it is never raised.
    std::jthread pump([&msgs, &pumpEnd, drv](std::stop_token ctx) {
        pumpEnd = device::DumpBroadcastMessages(std::move(ctx), drv, msgs);
    });
    logMsg("ant: listening...");
    while (auto msg = msgs.receive()) {
        ServiceStatus::BusyMark busy(serviceStatus(), ServiceStatus::Side::Ant);
        handleBroadcast(*msg, deviceNumber, *events);
    }
    pump.join();
    if (!pumpEnd) {
        // Clean-up as on the way out, then a failure status: a service that
        // has lost its stick must not end as if all were well.
        fatalStop(pumpEnd.error().wrap("ant: lost the stick"));
    }
}

// events by value: the thread that runs this keeps the queue alive through it.
void ListenForTrainer(
    std::uint16_t vendorId, std::uint16_t productId, std::uint32_t deviceNumber,
    std::shared_ptr<EventQueue> events) {  // NOLINT(performance-unnecessary-value-param)
    listenForTrainer(openUsbStick, vendorId, productId, deviceNumber, events);
}

}  // namespace bridge
