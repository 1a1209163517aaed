#include "program/bluetooth_status.h"

#include "service/service_status.h"

namespace program {

// The service manager hears of every transition.
BluetoothStatusHooks bluetoothStatusHooks{
    [] { service::processStatus().bluetoothReady(); },
    [](BluetoothAbsence absence, const std::string& adapter) {
        service::processStatus().bluetoothGone(waitingText(absence, adapter));
    },
    [](std::size_t apps) { service::processStatus().appsConnected(static_cast<unsigned>(apps)); },
};

std::string waitingText(BluetoothAbsence absence, std::string_view adapter) {
    switch (absence) {
        case BluetoothAbsence::Unpowered:
            return "waiting for " + std::string(adapter) + " to be powered on";
        case BluetoothAbsence::AdapterGone:
            return "waiting for adapter " + std::string(adapter);
        case BluetoothAbsence::StackGone:
            return "waiting for bluetoothd";
    }
    return "waiting for Bluetooth";
}

}  // namespace program
