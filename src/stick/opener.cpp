/*
 * Wraps usb::Transport::GetDevice in two log lines and passes its result through, so on success
 * the caller owns the transport.
 */
#include "stick/opener.h"

#include "log/log.h"

namespace stick {

common::Result<std::unique_ptr<usb::Transport>> openStick(sd_event* loop,
                                                          std::shared_ptr<usb::LibusbApi> api,
                                                          std::uint16_t vendorId,
                                                          std::uint16_t productId,
                                                          usb::Transport::Options options) {
    // api and options are moved from here; only the two plain IDs may be read below.
    auto opened =
        usb::Transport::GetDevice(loop, std::move(api), vendorId, productId, std::move(options));
    logging::logPrintf("XXX %u %u\n", static_cast<unsigned>(vendorId),
                       static_cast<unsigned>(productId));
    if (opened) {
        logging::logMsg("ant: device opened");
    }
    return opened;
}

}  // namespace stick
