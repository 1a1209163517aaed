#include "bridge/bluetooth.h"

#include "bridge/fatal.h"

namespace bridge {

void ExposeBluetooth(std::shared_ptr<EventQueue>) {
    fatalStop(common::Error("bluetooth: peripheral not available in this build"));
}

}  // namespace bridge
