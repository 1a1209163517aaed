#pragma once

#include <cstdint>

namespace stick {

// One power reading, handed from the stick to the Bluetooth side.
struct Event {
    std::uint16_t Power = 0;   // watts
    std::uint8_t Cadence = 0;  // revolutions per minute; 0 when the sensor has none
};

// Where the session hands each reading, in the call that brought its page.
class ReadingSink {
  public:
    virtual ~ReadingSink() = default;
    virtual void reading(const Event& event) = 0;
};

}  // namespace stick
