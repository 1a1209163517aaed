#pragma once

#include "common/error.h"

namespace usb {

// "libusb: <name> [code <code>]". No device is of kind DeviceGone, a timeout
// of kind TimedOut, busy of kind Busy, bad access of kind NoAccess.
common::Error libusbError(int code);

// The text of a transfer that did not complete. The disconnected status is
// of kind DeviceGone, the timed-out status of kind TimedOut.
common::Error transferError(int status);

// What a write to a closed transport ends with.
const common::Error& deviceClosed();

}  // namespace usb
