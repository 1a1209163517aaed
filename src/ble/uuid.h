#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ble {

// A 128-bit Bluetooth UUID.
class Uuid {
  public:
    // The Bluetooth base UUID with an assigned 16-bit number in it.
    static Uuid fromShort(std::uint16_t number);

    // 36 characters, lower-case hexadecimal in groups of 8-4-4-4-12: the form BlueZ takes.
    std::string text() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;

  private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace ble
