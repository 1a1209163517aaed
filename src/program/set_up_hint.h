#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "driver/usb/libusb_api.h"

// The line that follows a fatal stop's text when the failure comes from how
// the box is set up, and names the fix: "hint: ...". Empty for any other
// failure.
namespace program {

// The vendor ID of every ANT stick (Dynastream).
inline constexpr std::uint16_t antStickVendor = 0x0fcf;

// For a stick with these IDs that could not be opened: none there (what was
// looked for and which ANT sticks are present, with the options that take
// them), interface 0 held by a kernel driver or another program, no
// permission on the device node. Lists the devices through api when it needs
// to (no device opened).
std::string stickHint(const common::Error& openFailure, std::uint16_t vendor, std::uint16_t product,
                      usb::LibusbApi& api);

// For a failed Bluetooth set-up: no such adapter.
std::string bluetoothHint(const common::Error& failure, const std::string& adapter = "hci0");

}  // namespace program
