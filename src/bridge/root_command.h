#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "bridge/bluetooth.h"
#include "bridge/event.h"
#include "bridge/trainer_listener.h"

namespace bridge {

// The two sides that the start-up hands the event queue to; test programs
// replace them to run the real start-up against a scripted side.
struct BridgeSides {
    std::function<void(std::uint16_t, std::uint16_t, std::uint32_t, std::shared_ptr<EventQueue>)>
        listenForTrainer = ListenForTrainer;
    std::function<void(std::shared_ptr<EventQueue>)> exposeBluetooth = ExposeBluetooth;
};

// Parses the command line and runs the bridge. Returns the exit status of
// help, version, completion and command-line errors; once the bridge has
// started the process ends through exitProcess and this never returns.
int runRootCommand(int argc, char** argv);
int runRootCommand(int argc, char** argv, const BridgeSides& sides);

}  // namespace bridge
