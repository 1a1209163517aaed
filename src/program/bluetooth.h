#pragma once

#include <systemd/sd-event.h>

#include <memory>

#include "ble/peripheral.h"
#include "dbus/connection.h"
#include "program/sides.h"

namespace program {

// The Bluetooth side on the program's loop: the system bus and the
// peripheral on the adapter, with the status hooks attached. A lost bus or a
// refused set-up is a fatal stop.
struct Bluetooth {
    std::unique_ptr<dbus::Connection> conn;
    std::unique_ptr<ble::Peripheral> peripheral;
};

// Connects to the system bus and makes the peripheral; start() it once the
// readings' source is wired to it.
std::unique_ptr<Bluetooth> ExposeBluetooth(sd_event* loop, const BluetoothSettings& settings);

// Runs loop until something asks it to exit: then "bt: BLE advertising
// stopped" and the normal end, status 0. A failing loop is a fatal stop.
[[noreturn]] void runUntilEnd(sd_event* loop);

}  // namespace program
