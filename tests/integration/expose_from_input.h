#pragma once

namespace program {

// ExposeBluetooth in the calling process (a fresh one: the program's state is
// process-wide), as the program runs it: on an event loop made and run on
// this thread, until a fatal stop.
[[noreturn]] void exposeOnALoop();

// exposeOnALoop with readings from inputFd as "power cadence" lines, each
// handed to the peripheral in the callback that read it, from the end of the
// first set-up (or the first wait for bluetoothd) on; once inputFd closes,
// the normal end.
[[noreturn]] void exposeWithEventsFrom(int inputFd);

}  // namespace program
