#pragma once

#include <memory>

#include "bridge/event.h"

namespace bridge {

// The Bluetooth side, on a fiber of the program's event loop: registers the
// Cycling Power peripheral with BlueZ (the registration runs on the loop),
// then hands it every event. Returns once events is closed and drained.
void ExposeBluetooth(std::shared_ptr<EventQueue> events);

}  // namespace bridge
