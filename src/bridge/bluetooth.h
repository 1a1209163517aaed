#pragma once

#include <memory>

#include "bridge/event.h"

namespace bridge {

// The Bluetooth side: registers the Cycling Power service and advertisement,
// then notifies every event. Returns once events is closed and drained.
void ExposeBluetooth(std::shared_ptr<EventQueue> events);

}  // namespace bridge
