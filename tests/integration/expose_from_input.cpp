/*
 * Feeds number pairs parsed from a descriptor into a shared event queue on one thread while the
 * calling thread runs ExposeBluetooth on that queue.
 */
#include "expose_from_input.h"

#include <cstdio>
#include <memory>
#include <thread>

#include "bridge/bluetooth.h"

namespace bridge {

void exposeWithEventsFrom(int inputFd) {
    auto events = std::make_shared<EventQueue>(eventQueueCapacity);
    std::thread feeder([&] {
        std::FILE* in = ::fdopen(inputFd, "r");
        unsigned power = 0, cadence = 0;
        while (in && std::fscanf(in, "%u %u", &power, &cadence) == 2) {
            events->send(
                Event{static_cast<std::uint16_t>(power), static_cast<std::uint8_t>(cadence)});
        }
        // Reached on end of input, a malformed pair or a failed fdopen alike.
        events->close();
    });
    ExposeBluetooth(events);
    feeder.join();
}

}  // namespace bridge
