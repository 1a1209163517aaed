#pragma once

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "common/stream.h"

namespace bridge {

// Opens the first USB ANT stick with these IDs as a byte stream.
common::Result<std::shared_ptr<common::Stream>> openUsbStick(std::uint16_t vendorId,
                                                             std::uint16_t productId);

}  // namespace bridge
