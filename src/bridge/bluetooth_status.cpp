/*
 * Passes the Bluetooth side's transitions on to the service status and words each absence for a
 * status line. The hooks are filled by position, so their order must match the struct's members.
 */
#include "bridge/bluetooth_status.h"

#include "bridge/service_status.h"

namespace bridge {

// The service manager hears of every transition.
BluetoothStatusHooks bluetoothStatusHooks{
    [] { serviceStatus().bluetoothReady(); },
    [](BluetoothAbsence) { serviceStatus().bluetoothGone(); },
    [](std::size_t apps) { serviceStatus().appsConnected(static_cast<unsigned>(apps)); },
};

const char* waitingText(BluetoothAbsence absence) {
    switch (absence) {
        case BluetoothAbsence::Unpowered:
            return "waiting for hci0 to be powered on";
        case BluetoothAbsence::AdapterGone:
            return "waiting for adapter hci0";
        case BluetoothAbsence::StackGone:
            return "waiting for bluetoothd";
    }
    // Reached only with a value that is none of the enumerators.
    return "waiting for Bluetooth";
}

}  // namespace bridge
