#pragma once

namespace bridge {

// ExposeBluetooth in the calling process (a fresh one: the adapter is
// process-wide), with events read from inputFd as "power cadence" lines until
// it closes.
void exposeWithEventsFrom(int inputFd);

}  // namespace bridge
