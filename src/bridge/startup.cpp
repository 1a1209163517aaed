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
#include "bridge/reading_queue.h"
#include "bridge/service_status.h"
#include "common/capabilities.h"
#include "common/quote.h"
#include "loop/loop.h"
#include "stick/opener.h"
#include "stick/usb_stick.h"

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

// The ANT side: the stick's session as callbacks on the main loop, and the
// queue it hands readings to. It lives as long as the process.
struct AntSide {
    std::unique_ptr<ReadingQueue> readings;
    std::unique_ptr<stick::UsbStick> stick;
};

// Opens the stick and starts its session on the main thread's loop, then
// the Bluetooth side as a fiber there; the process ends once the Bluetooth
// side is done. Every end of the ANT side is a fatal stop.
void runBridge(const config& cfg, const BridgeSides& sides, loop::Loop& mainLoop, AntSide& ant) {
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
    auto transport =
        stick::openStick(mainLoop.event(), sides.libusb, static_cast<std::uint16_t>(cfg.vendorID),
                         static_cast<std::uint16_t>(cfg.productID));
    if (!transport) {
        fatalStop(transport.error());
    }
    ant.readings = std::make_unique<ReadingQueue>(events);
    ant.stick = std::make_unique<stick::UsbStick>(
        mainLoop.event(), std::move(transport).value(), cfg.deviceNumber, *ant.readings,
        stick::Session::Hooks{[](const common::Error& error) { fatalStop(error); }});
    ant.stick->start();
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
    // A fatal stop of the ANT side comes from a callback of the loop's, with
    // this thread's clean-up steps: the stick is given back first.
    AntSide ant;
    CleanupGuard closeStick([&ant] {
        if (ant.stick) {
            ant.stick->close();
        }
    });
    // Everything runs on this loop, the start itself too, so that what it
    // makes (the service status first, so that the service manager hears
    // "starting") belongs to the loop.
    const bool started = mainLoop->spawn([&] {
        runThreadBody("main thread", [&] {
            serviceStatus();
            // From here on two sides log, and neither may wait on standard output.
            startLogWriter();
            runBridge(cfg, sides, *mainLoop, ant);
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
