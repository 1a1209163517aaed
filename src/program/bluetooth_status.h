#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "ble/peripheral.h"

namespace program {

// What the Bluetooth side waits for, the farthest first.
using BluetoothAbsence = ble::Absence;

// For a status line: "waiting for bluetoothd", "waiting for adapter hci1",
// "waiting for hci1 to be powered on".
std::string waitingText(BluetoothAbsence absence, std::string_view adapter);

// The Bluetooth side's transitions, for a status reporter (the service
// status is attached by default). Set the hooks before the bridge starts
// (they are read without a lock); each may be empty.
struct BluetoothStatusHooks {
    // After every "bt: BLE advertising...": registered, notifying. On the loop.
    std::function<void()> setUpDone;
    // Bluetooth went away, or farther away, or bluetoothd was not there at
    // the start; readings are dropped. adapter: the one the bridge uses. On
    // the loop.
    std::function<void(BluetoothAbsence, const std::string& adapter)> waiting;
    // The number of connected apps changed. On the loop.
    std::function<void(std::size_t apps)> appsConnected;
};

extern BluetoothStatusHooks bluetoothStatusHooks;

}  // namespace program
