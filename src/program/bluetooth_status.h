#pragma once

#include <cstddef>
#include <functional>

#include "ble/peripheral.h"

namespace program {

// What the Bluetooth side waits for, the farthest first.
using BluetoothAbsence = ble::Absence;

// For a status line: "waiting for bluetoothd" and so on.
const char* waitingText(BluetoothAbsence absence);

// The Bluetooth side's transitions, for a status reporter (the service
// status is attached by default). Set the hooks before the bridge starts
// (they are read without a lock); each may be empty.
struct BluetoothStatusHooks {
    // After every "bt: BLE advertising...": registered, notifying. On the loop.
    std::function<void()> setUpDone;
    // Bluetooth went away, or farther away, or bluetoothd was not there at
    // the start; readings are dropped. On the loop.
    std::function<void(BluetoothAbsence)> waiting;
    // The number of connected apps changed. On the loop.
    std::function<void(std::size_t apps)> appsConnected;
};

extern BluetoothStatusHooks bluetoothStatusHooks;

}  // namespace program
