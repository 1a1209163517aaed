#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "bridge/event.h"

namespace bridge {

// The two sides that the start-up hands the event queue to; test programs
// replace them to run the real start-up against a scripted side. One left
// empty is the real one (ListenForTrainer, ExposeBluetooth), filled in by
// runRootCommand.
struct BridgeSides {
    std::function<void(std::uint16_t, std::uint16_t, std::uint32_t, std::shared_ptr<EventQueue>)>
        listenForTrainer;
    std::function<void(std::shared_ptr<EventQueue>)> exposeBluetooth;
};

}  // namespace bridge
