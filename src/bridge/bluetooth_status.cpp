#include "bridge/bluetooth_status.h"

namespace bridge {

BluetoothStatusHooks bluetoothStatusHooks;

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

}  // namespace bridge
