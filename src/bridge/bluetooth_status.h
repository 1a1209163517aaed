#pragma once

#include <cstddef>
#include <functional>

namespace bridge {

// What the Bluetooth side waits for, the farthest first.
enum class BluetoothAbsence {
    Unpowered = 1,    // the adapter is there but powered off
    AdapterGone = 2,  // bluetoothd is there, the adapter is not
    StackGone = 3,    // org.bluez has no owner
};

// For a status line: "waiting for bluetoothd" and so on.
const char* waitingText(BluetoothAbsence absence);

// The Bluetooth side's transitions, for a status reporter (the service
// status is attached by default). Set the hooks before the bridge starts
// (they are read without a lock); each may be empty.
struct BluetoothStatusHooks {
    // After every "bt: BLE advertising...": registered, notifying. Main thread.
    std::function<void()> setUpDone;
    // Bluetooth went away, or farther away; readings are dropped. Main thread.
    std::function<void(BluetoothAbsence)> waiting;
    // The number of connected apps changed. In a callback of the D-Bus loop.
    std::function<void(std::size_t apps)> appsConnected;
};

extern BluetoothStatusHooks bluetoothStatusHooks;

}  // namespace bridge
