#pragma once

#include <functional>
#include <memory>

#include "bridge/event.h"
#include "driver/usb/libusb_api.h"

namespace bridge {

// What the start-up runs against; test programs replace a part to run the
// real start-up against a scripted one. One left empty is the real one (the
// system's libusb, ExposeBluetooth), filled in by runRootCommand.
struct BridgeSides {
    // The libusb the stick is opened through.
    std::shared_ptr<usb::LibusbApi> libusb;
    std::function<void(std::shared_ptr<EventQueue>)> exposeBluetooth;
};

}  // namespace bridge
