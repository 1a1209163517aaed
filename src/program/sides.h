#pragma once

#include <systemd/sd-event.h>

#include <functional>
#include <memory>
#include <string>

#include "driver/usb/libusb_api.h"
#include "stick/event.h"

namespace program {

// What the command line says of the Bluetooth side.
struct BluetoothSettings {
    std::string adapter;     // hci<N>
    std::string localName;   // fits the advertisement
    bool heartRate = false;  // the Heart Rate service beside Cycling Power
};

// What the start-up runs against; test programs replace a part to run the
// real start-up against a scripted one. One left empty is the real one (the
// system's libusb, ExposeBluetooth), filled in by runRootCommand.
struct Sides {
    // The libusb the stick is opened through.
    std::shared_ptr<usb::LibusbApi> libusb;
    // Connects and starts the Bluetooth side on the loop; the stick's readings
    // go to the sink it returns, which lives as long as the process.
    std::function<stick::ReadingSink&(sd_event*, const BluetoothSettings&)> bluetooth;
};

}  // namespace program
