#pragma once

#include <chrono>

#include "common/result.h"
#include "common/stream.h"

namespace bridge {

// Some sticks send no start-up message after a reset; the wait is bounded.
inline constexpr std::chrono::milliseconds antStartupWait{2000};

// Resets the stick and waits for its start-up message, skipping whatever
// comes before it (such as broadcasts of an earlier scan). Without a start-up
// message within startupWait it logs one line and succeeds: the acknowledged
// configuration that follows proves the stick works. A reset message not
// taken within startupWait is "no answer from the stick to system reset
// within 2s". Any other failure (write, stream, sync byte, checksum) is returned.
common::Status resetAndWait(common::Stream& drv,
                            std::chrono::milliseconds startupWait = antStartupWait);

}  // namespace bridge
