#pragma once

#include <systemd/sd-event.h>

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "driver/usb/libusb_api.h"
#include "driver/usb/transport.h"

namespace stick {

// Opens the first stick with these IDs on loop (usb::Transport::GetDevice),
// with the lines the log has always had: "XXX <vendor> <product>" after the
// attempt, whatever its outcome, then "ant: device opened" once it worked.
// The error is the transport's, unchanged ("device not found", ...).
common::Result<std::unique_ptr<usb::Transport>> openStick(sd_event* loop,
                                                          std::shared_ptr<usb::LibusbApi> api,
                                                          std::uint16_t vendorId,
                                                          std::uint16_t productId,
                                                          usb::Transport::Options options = {});

}  // namespace stick
