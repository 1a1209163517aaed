#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ble/peripheral.h"
#include "common/result.h"
#include "program/sides.h"

namespace program {

// The run handler's record of the options; belongs to the run handler.
struct config {
    std::string vendor;
    std::string product;
    std::string device;
    std::uint64_t vendorID = 0;
    std::uint64_t productID = 0;
    std::uint32_t deviceNumber = 0;  // 0: any device
    // The heart-rate strap passed on too (0: the first heard); none without --hr.
    std::optional<std::uint32_t> strap;
    std::string adapter = ble::bleDefaultAdapter;
    std::string localName = ble::bleLocalName;
};

config newConfig();

// Converts the three option texts to numbers: the vendor first, then the
// product, then the device (only when not empty); the first error ends it.
common::Result<config> readConfig(std::string vendor, std::string product, std::string device);

// Then --hr ("any" or a device number), --name and --adapter into cfg, in
// that order; the first error ends it. An empty text keeps the default (no
// strap, the program's name, hci0), as the service's settings file passes them.
common::Status readBluetoothOptions(config& cfg, const std::string& hr, const std::string& name,
                                    const std::string& adapter);

// Logs the banner and the identifiers, resets the adapter, opens the stick (a
// failure is a fatal stop), starts the Bluetooth side and the stick's session
// on one event loop made here, and runs it. An end of the stick's session is
// a fatal stop; should the loop be asked to exit, the process ends with
// status 0 (or 2 if a fatal stop is under way).
[[noreturn]] void startBridge(const config& cfg, const Sides& sides);

}  // namespace program
