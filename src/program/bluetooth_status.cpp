#include "program/bluetooth_status.h"

#include "service/service_status.h"

namespace program {

// The service manager hears of every transition.
BluetoothStatusHooks bluetoothStatusHooks{
    [] { service::processStatus().bluetoothReady(); },
    [](BluetoothAbsence) { service::processStatus().bluetoothGone(); },
    [](std::size_t apps) { service::processStatus().appsConnected(static_cast<unsigned>(apps)); },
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
    return "waiting for Bluetooth";
}

}  // namespace program
