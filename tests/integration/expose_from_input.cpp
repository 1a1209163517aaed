#include "expose_from_input.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bridge/bluetooth.h"
#include "loop/loop.h"

namespace bridge {

void exposeOnALoop(std::shared_ptr<EventQueue> events) {
    std::shared_ptr<loop::Loop> mainLoop = loop::Loop::create();
    if (!mainLoop || !mainLoop->spawn([&] {
            ExposeBluetooth(events);
            mainLoop->stop();
        })) {
        std::fprintf(stderr, "no event loop\n");
        std::exit(3);
    }
    mainLoop->run();
}

void exposeWithEventsFrom(int inputFd) {
    auto events = std::make_shared<EventQueue>(eventQueueCapacity);
    std::thread feeder([&] {
        std::FILE* in = ::fdopen(inputFd, "r");
        unsigned power = 0, cadence = 0;
        while (in && std::fscanf(in, "%u %u", &power, &cadence) == 2) {
            events->send(
                Event{static_cast<std::uint16_t>(power), static_cast<std::uint8_t>(cadence)});
        }
        events->close();
    });
    exposeOnALoop(events);
    feeder.join();
}

}  // namespace bridge
