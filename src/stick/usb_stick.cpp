/*
 * Joins a session to a USB transport: what the transport reads or reports as an error goes
 * straight into the session, and what the session writes goes back out through that transport.
 */
#include "stick/usb_stick.h"

namespace stick {

UsbStick::UsbStick(sd_event* loop, std::unique_ptr<usb::Transport> transport,
                   std::uint32_t deviceNumber, ReadingSink& sink, Session::Hooks hooks,
                   SessionTiming timing, std::optional<std::uint32_t> strap)
    : transport_(std::move(transport)),
      session_(loop, *this, deviceNumber, sink, std::move(hooks), std::move(timing), strap) {}

void UsbStick::start() {
    transport_->start({[this](std::span<const std::uint8_t> bytes) { session_.received(bytes); },
                       [this](const common::Error& error) { session_.transportFailed(error); }});
    // An error reported while the transport starts may already have failed the session, and a
    // failed one must not be started.
    if (session_.phase() != Session::Phase::Failed) {
        session_.start();
    }
}

void UsbStick::close() noexcept {
    transport_->close();
}

void UsbStick::write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout,
                     usb::Transport::WriteDone done) {
    transport_->write(bytes, timeout, std::move(done));
}

}  // namespace stick
