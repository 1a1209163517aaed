#include "program/startup.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "cli/parse_hex.h"
#include "common/capabilities.h"
#include "common/event.h"
#include "common/quote.h"
#include "log/log.h"
#include "program/bluetooth.h"
#include "program/build_info.h"
#include "program/fatal.h"
#include "program/hciconfig.h"
#include "program/set_up_hint.h"
#include "service/service_status.h"
#include "stick/opener.h"
#include "stick/usb_stick.h"

namespace program {

namespace {

// 16 bits of the channel ID and 4 of the transmission type.
constexpr std::uint64_t maxAntDeviceNumber = 0xFFFFF;

}  // namespace

config newConfig() {
    return config{};
}

common::Result<config> readConfig(std::string vendor, std::string product, std::string device) {
    config cfg = newConfig();
    cfg.vendor = std::move(vendor);
    cfg.product = std::move(product);
    cfg.device = std::move(device);

    common::Result<std::uint64_t> vendorID = cli::parseHex(cfg.vendor, 16);
    if (!vendorID) {
        return vendorID.error().wrap("invalid --vendor " + common::quote(cfg.vendor));
    }
    cfg.vendorID = *vendorID;
    common::Result<std::uint64_t> productID = cli::parseHex(cfg.product, 16);
    if (!productID) {
        return productID.error().wrap("invalid --product " + common::quote(cfg.product));
    }
    cfg.productID = *productID;
    if (!cfg.device.empty()) {
        common::Result<std::uint64_t> deviceNumber = cli::parseHex(cfg.device, 32);
        if (!deviceNumber) {
            return deviceNumber.error().wrap("invalid --device " + common::quote(cfg.device));
        }
        cfg.deviceNumber = static_cast<std::uint32_t>(*deviceNumber);
    }
    return cfg;
}

common::Status readBluetoothOptions(config& cfg, const std::string& hr, const std::string& name,
                                    const std::string& adapter) {
    if (hr == "any") {
        cfg.strap = 0;
    } else if (!hr.empty()) {
        common::Result<std::uint64_t> strap = cli::parseHex(hr, 32);
        if (!strap) {
            return strap.error().wrap("invalid --hr " + common::quote(hr));
        }
        if (*strap == 0 || *strap > maxAntDeviceNumber) {
            return common::Error("invalid --hr " + common::quote(hr) +
                                 ": an ANT+ device number is 1 to 1048575, or any for the first "
                                 "strap heard");
        }
        cfg.strap = static_cast<std::uint32_t>(*strap);
    }
    if (!name.empty()) {
        if (std::string problem = ble::localNameProblem(name); !problem.empty()) {
            return common::Error("invalid --name " + common::quote(name) + ": " + problem);
        }
        cfg.localName = name;
    }
    if (!adapter.empty()) {
        if (!ble::isAdapterName(adapter)) {
            return common::Error("invalid --adapter " + common::quote(adapter) +
                                 ": not an adapter name such as hci0 or hci1");
        }
        cfg.adapter = adapter;
    }
    return {};
}

void startBridge(const config& cfg, const Sides& sides) {
    runThreadBody("main thread", [&] {
        common::EventLoopPtr loop;
        {
            sd_event* raw = nullptr;
            if (sd_event_new(&raw) < 0) {
                fatalStop(common::Error("cannot make the event loop"));
            }
            loop.reset(raw);
        }
        // The service manager hears "starting" first.
        must(service::processStatus().attach(loop.get()));
        // From here on the loop's callbacks log, and none may wait on standard output.
        logging::startLogWriter();

        logging::logMsgf("Kolvarin %s built %s", Version.c_str(), BuildTime.c_str());
        logging::logMsgf("usb: vendor: 0x%04llx/%llu",
                         static_cast<unsigned long long>(cfg.vendorID),
                         static_cast<unsigned long long>(cfg.vendorID));
        logging::logMsgf("usb: product: 0x%04llx/%llu",
                         static_cast<unsigned long long>(cfg.productID),
                         static_cast<unsigned long long>(cfg.productID));
        if (cfg.deviceNumber != 0) {
            logging::logMsgf("ant: device: 0x%03x/%u", cfg.deviceNumber, cfg.deviceNumber);
        } else {
            logging::logMsgf("ant: device: any");
        }
        // Said only when given: without them the start-up reads as before.
        if (cfg.strap && *cfg.strap != 0) {
            logging::logMsgf("ant: heart-rate strap: 0x%03x/%u", *cfg.strap, *cfg.strap);
        } else if (cfg.strap) {
            logging::logMsgf("ant: heart-rate strap: any");
        }
        if (cfg.adapter != ble::bleDefaultAdapter) {
            logging::logMsgf("bt: adapter: %s", cfg.adapter.c_str());
        }
        if (cfg.localName != ble::bleLocalName) {
            logging::logMsgf("bt: name: %s", cfg.localName.c_str());
        }

        // A failure is logged and ignored; the up step runs whatever down did.
        // hciconfig has no time limit of its own, and nothing else has started yet.
        if (common::Status down = runHciconfig(cfg.adapter, "down"); !down) {
            logging::logPrintf(logging::Priority::warning, "bt: hciconfig down failed: %s\n",
                               down.error().text().c_str());
        }
        if (common::Status up = runHciconfig(cfg.adapter, "up"); !up) {
            logging::logPrintf(logging::Priority::warning, "bt: hciconfig up failed: %s\n",
                               up.error().text().c_str());
        }
        // Nothing after the reset needs CAP_NET_ADMIN; no thread but this one
        // holds it yet (the log's writer gives up its own).
        must(common::dropNetAdmin());

        // The stick is opened before the bus connection exists: the
        // transport sets its configuration and alternate setting with
        // blocking requests on this thread, and with nothing registered yet
        // no call of bluetoothd's waits on them.
        auto transport =
            stick::openStick(loop.get(), sides.libusb, static_cast<std::uint16_t>(cfg.vendorID),
                             static_cast<std::uint16_t>(cfg.productID));
        if (!transport) {
            fatalStop(transport.error(),
                      stickHint(transport.error(), static_cast<std::uint16_t>(cfg.vendorID),
                                static_cast<std::uint16_t>(cfg.productID), *sides.libusb));
        }
        // A fatal stop gives the stick back first.
        std::unique_ptr<stick::UsbStick> stick;
        CleanupGuard closeStick([&stick] {
            if (stick) {
                stick->close();
            }
        });
        // The Bluetooth side's calls only go out once the loop runs; the
        // stick's readings go to it in the call that brought their page.
        if (cfg.strap) {
            service::processStatus().followHeartRate();
        }
        stick::ReadingSink& bluetooth = sides.bluetooth(
            loop.get(), BluetoothSettings{cfg.adapter, cfg.localName, cfg.strap.has_value()});
        stick = std::make_unique<stick::UsbStick>(
            loop.get(), std::move(transport).value(), cfg.deviceNumber, bluetooth,
            stick::Session::Hooks{[](const common::Error& error) { fatalStop(error); }},
            stick::SessionTiming{.now = common::loopClock(loop.get())}, cfg.strap);
        stick->start();
        // Every end of the stick's session is a fatal stop; the normal end
        // comes only if something asks the loop to exit.
        runUntilEnd(loop.get());
    });
    ::_exit(2);  // not reached: runUntilEnd and a fatal stop end the process
}

}  // namespace program
