#pragma once

#include <memory>

#include "bridge/event.h"

namespace bridge {

// ExposeBluetooth in the calling process (a fresh one: the program's state is
// process-wide), as the program runs it: on a fiber of an event loop made and
// run on this thread. Returns once it has returned.
void exposeOnALoop(std::shared_ptr<EventQueue> events);

// exposeOnALoop with events read from inputFd as "power cadence" lines until
// it closes.
void exposeWithEventsFrom(int inputFd);

}  // namespace bridge
