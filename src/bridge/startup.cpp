#include "bridge/startup.h"

#include <system_error>
#include <thread>

#include "bridge/build_info.h"
#include "bridge/fatal.h"
#include "bridge/hciconfig.h"
#include "bridge/log.h"
#include "bridge/parse_hex.h"
#include "bridge/service_status.h"
#include "common/quote.h"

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

void startBridge(const config& cfg, const BridgeSides& sides) {
    serviceStatus();  // made first, so that the service manager hears "starting"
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
    if (common::Status down = runHciconfig("down"); !down) {
        logPrintf("bt: hciconfig down failed: %s\n", down.error().text().c_str());
    }
    if (common::Status up = runHciconfig("up"); !up) {
        logPrintf("bt: hciconfig up failed: %s\n", up.error().text().c_str());
    }

    auto events = std::make_shared<EventQueue>(eventQueueCapacity);
    // Never joined: the normal end below ends the process while the listener
    // may still run, and the thread object stays alive until then.
    std::thread listener;
    try {
        listener = std::thread(sides.listenForTrainer, static_cast<std::uint16_t>(cfg.vendorID),
                               static_cast<std::uint16_t>(cfg.productID), cfg.deviceNumber, events);
    } catch (const std::system_error& e) {
        fatalStop(common::Error(std::string("cannot start the trainer listener: ") + e.what()));
    }
    sides.exposeBluetooth(events);
    exitProcess(0);
}

}  // namespace bridge
