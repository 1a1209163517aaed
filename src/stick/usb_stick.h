#pragma once

#include <systemd/sd-event.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "driver/usb/transport.h"
#include "stick/session.h"

namespace stick {

// The stick as the program runs it: the session on the USB transport, the
// transport's bytes and end handed to the session in the same call. Loop
// thread only.
class UsbStick final : private StickIo {
  public:
    UsbStick(sd_event* loop, std::unique_ptr<usb::Transport> transport, std::uint32_t deviceNumber,
             ReadingSink& sink, Session::Hooks hooks, SessionTiming timing = {},
             std::optional<std::uint32_t> strap = std::nullopt);

    // Starts reading, then resets the stick.
    void start();
    // Closes the transport; the session hears nothing more. Idempotent.
    void close() noexcept;

    const Session& session() const noexcept { return session_; }

  private:
    void write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout,
               usb::Transport::WriteDone done) override;

    std::unique_ptr<usb::Transport> transport_;
    Session session_;
};

}  // namespace stick
