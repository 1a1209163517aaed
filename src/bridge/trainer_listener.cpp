#include "bridge/trainer_listener.h"

#include "bridge/fatal.h"

namespace bridge {

void ListenForTrainer(std::uint16_t, std::uint16_t, std::uint32_t, std::shared_ptr<EventQueue> events) {
    CleanupGuard closeEvents([&] { events->close(); });
    fatalStop(common::Error("ant: receiver not available in this build"));
}

}  // namespace bridge
