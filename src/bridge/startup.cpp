#include "bridge/startup.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "bridge/build_info.h"
#include "bridge/fatal.h"
#include "bridge/hciconfig.h"
#include "bridge/log.h"
#include "bridge/parse_hex.h"
#include "bridge/service_status.h"
#include "common/capabilities.h"
#include "common/quote.h"
#include "loop/loop.h"

namespace bridge {

config newConfig() {
    return config{};
}

common::Result<config> readConfig(std::string vendor, std::string product, std::string device) {
    config cfg = newConfig();
    cfg.vendor = std::move(vendor);
    cfg.product = std::move(product);
    cfg.device = std::move(device);

    common::Result<std::uint64_t> vendorID = parseHex(cfg.vendor, 16);
    if (!vendorID) {
        return vendorID.error().wrap("invalid --vendor " + common::quote(cfg.vendor));
    }
    cfg.vendorID = *vendorID;
    common::Result<std::uint64_t> productID = parseHex(cfg.product, 16);
    if (!productID) {
        return productID.error().wrap("invalid --product " + common::quote(cfg.product));
    }
    cfg.productID = *productID;
    if (!cfg.device.empty()) {
        common::Result<std::uint64_t> deviceNumber = parseHex(cfg.device, 32);
        if (!deviceNumber) {
            return deviceNumber.error().wrap("invalid --device " + common::quote(cfg.device));
        }
        cfg.deviceNumber = static_cast<std::uint32_t>(*deviceNumber);
    }
    return cfg;
}

namespace {

// Starts the two sides as fibers on the main thread's loop; the process ends
// once the Bluetooth side is done. The listener may still be running then:
// it is not waited for.
void runBridge(const config& cfg, const BridgeSides& sides, loop::Loop& mainLoop) {
    logMsgf("Kolvarin %s built %s", Version.c_str(), BuildTime.c_str());
    logMsgf("usb: vendor: 0x%04llx/%llu", static_cast<unsigned long long>(cfg.vendorID),
            static_cast<unsigned long long>(cfg.vendorID));
    logMsgf("usb: product: 0x%04llx/%llu", static_cast<unsigned long long>(cfg.productID),
            static_cast<unsigned long long>(cfg.productID));
    if (cfg.deviceNumber != 0) {
        logMsgf("ant: device: 0x%03x/%u", cfg.deviceNumber, cfg.deviceNumber);
    } else {
        logMsgf("ant: device: any");
    }

    // A failure is logged and ignored; the up step runs whatever down did.
    // hciconfig has no time limit of its own, and nothing else has started yet.
    if (common::Status down = runHciconfig("down"); !down) {
        logPrintf("bt: hciconfig down failed: %s\n", down.error().text().c_str());
    }
    if (common::Status up = runHciconfig("up"); !up) {
        logPrintf("bt: hciconfig up failed: %s\n", up.error().text().c_str());
    }
    // Nothing after the reset needs CAP_NET_ADMIN; no thread but this one
    // holds it yet (the log's writer gives up its own).
    must(common::dropNetAdmin());

    auto events = std::make_shared<EventQueue>(eventQueueCapacity);
    const bool listening = mainLoop.spawn(
        [listen = sides.listenForTrainer, vendor = static_cast<std::uint16_t>(cfg.vendorID),
         product = static_cast<std::uint16_t>(cfg.productID), device = cfg.deviceNumber, events] {
            runThreadBody("trainer listener", [&] { listen(vendor, product, device, events); });
        });
    if (!listening) {
        fatalStop(common::Error("cannot start the trainer listener"));
    }
    // The normal end is the Bluetooth side returning; the loop is not stopped
    // first, which would end the bus connection under a running process.
    const bool exposing = mainLoop.spawn([&sides, events] {
        runThreadBody("main thread", [&] { sides.exposeBluetooth(events); });
        exitProcess(0);
    });
    if (!exposing) {
        fatalStop(common::Error("cannot start the Bluetooth side"));
    }
}

}  // namespace

void startBridge(const config& cfg, const BridgeSides& sides) {
    std::shared_ptr<loop::Loop> mainLoop = loop::Loop::create();
    if (!mainLoop) {
        fatalStop(common::Error("cannot make the event loop"));
    }
    // Everything runs on this loop, the start itself too, so that what it
    // makes (the service status first, so that the service manager hears
    // "starting") belongs to the loop.
    const bool started = mainLoop->spawn([&] {
        runThreadBody("main thread", [&] {
            serviceStatus();
            // From here on two sides log, and neither may wait on standard output.
            startLogWriter();
            runBridge(cfg, sides, *mainLoop);
        });
    });
    if (!started) {
        fatalStop(common::Error("cannot start the bridge on its event loop"));
    }
    // The loop ends only by the end of the process, from one of its fibers.
    const int r = mainLoop->run();
    fatalStop(
        common::Error(std::string("the event loop failed: ") + std::strerror(r < 0 ? -r : EIO)));
}

}  // namespace bridge
