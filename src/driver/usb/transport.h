#pragma once

#include <systemd/sd-event.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "common/event.h"
#include "common/result.h"
#include "driver/usb/blocking_call.h"
#include "driver/usb/context.h"
#include "driver/usb/device.h"
#include "driver/usb/libusb_api.h"
#include "driver/usb/read_recovery.h"

// The ANT stick's USB transport on the program's sd-event loop: its bulk or
// interrupt endpoints 0x01 (out) and 0x81 (in). Error policy: opening
// returns its error; afterwards errors come through the callbacks, and the
// transport never throws. Nothing here logs but libusb's event handling
// errors (to standard error, apart from the program's log).
namespace usb {

// Where a test sets the clock and the pauses between failing reads.
struct TransportOptions {
    common::Now now = common::Clock::now;
    std::chrono::milliseconds firstPause = ReadRecovery::firstPause;
    std::chrono::milliseconds longestPause = ReadRecovery::longestPause;
};

// Loop thread only. The IN transfer is always in flight: it is submitted
// again from its own completion, into the other of two fixed buffers, before
// its bytes are handed on, so those stay valid for the whole call. Every
// callback runs outside libusb's own dispatch, so a callback may write or
// close; it must not destroy the transport.
class Transport {
  public:
    struct Handlers {
        // One IN transfer's bytes (never empty); the next one is already submitted.
        std::function<void(std::span<const std::uint8_t>)> received;
        // The stick is gone (kind DeviceGone: "device was disconnected",
        // "libusb: no device [code -4]", ...), or reads kept failing with no
        // byte for 30 s ("no data from the stick for 30s: <last error>",
        // kind TimedOut). Called once; no callback runs after it.
        std::function<void(const common::Error&)> failed;
    };
    // How a write ended: nullopt once the stick took the bytes. At most one
    // write is under way.
    using WriteDone = std::function<void(std::optional<common::Error>)>;

    using Options = TransportOptions;

    // The bytes one IN transfer asks for, and the most one write carries.
    static constexpr std::size_t inSize = 4096;
    static constexpr std::size_t outSize = 512;

    // Opens the first device with these IDs through api and claims it
    // (interface 0, endpoints 0x01 and 0x81); texts as device.h gives them,
    // "usb: cannot allocate a transfer". Nothing is submitted until start().
    static common::Result<std::unique_ptr<Transport>> GetDevice(sd_event* loop,
                                                                std::shared_ptr<LibusbApi> api,
                                                                std::uint16_t vid,
                                                                std::uint16_t pid,
                                                                Options options = {});

    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    ~Transport();

    // Submits the IN transfer. A read that fails is submitted again after a
    // pause (10 ms doubling to 1 s, a timer on the loop); a stalled endpoint
    // has its halt cleared first, on the helper thread; bytes arriving end
    // the pauses and the no-data time. failed may run before start returns.
    void start(Handlers handlers);
    // Copies bytes into the fixed OUT buffer and sends them; the stick has
    // timeout to take them (0: as long as it takes). A stall has the halt
    // cleared before done hears of it. done may run before write returns,
    // always with an error: a closed or failed transport, a write already
    // under way, more than outSize bytes, a refused submission.
    void write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout,
               WriteDone done);
    // Waits for a halt being cleared (the kernel bounds it), cancels and
    // reaps the transfers, releases interface 0, closes the device and exits
    // libusb. No callback runs after it. Idempotent.
    void close() noexcept;

  private:
    struct Delivery {
        std::size_t buffer = 0;
        std::size_t count = 0;
    };

    Transport(std::shared_ptr<LibusbApi> api, std::unique_ptr<Context> ctx, OpenedDevice device,
              Endpoints endpoints, TransferPtr in, TransferPtr out, Options options,
              sd_event* loop);

    static void LIBUSB_CALL onInDone(libusb_transfer* transfer) noexcept;
    static void LIBUSB_CALL onOutDone(libusb_transfer* transfer) noexcept;

    std::optional<common::Error> submitIn();
    std::optional<common::Error> submitOut();
    // These may call the handlers, which may throw: the loop's callbacks
    // that run them catch it as a failure of event handling.
    void afterEvents();
    void finishWrite();
    void readFailed(const common::Error& error);
    void retryRead();
    void clearHalt(std::uint8_t endpoint);
    void startNextClear();
    void clearDone(int result);
    void completeWrite(std::optional<common::Error> result);
    template <class Fn>
    void guarded(Fn&& fn) noexcept;
    void eventHandlingFailed(const char* what) noexcept;
    void fail(const common::Error& error) noexcept;
    bool ended() const noexcept { return closed_ || ended_; }

    std::shared_ptr<LibusbApi> api_;
    std::unique_ptr<Context> ctx_;
    DeviceHandlePtr handle_;
    const Endpoints endpoints_;
    TransferPtr in_;
    TransferPtr out_;
    Options options_;
    Handlers handlers_;
    ReadRecovery recovery_;
    common::Timer retry_;  // the pause before a failed read is submitted again
    BlockingCall blocking_;

    // The IN way. A buffer is busy from its completion until its bytes are handed on.
    std::array<std::array<std::uint8_t, inSize>, 2> inBuffers_{};
    std::array<bool, 2> inBusy_{};
    std::size_t inFill_ = 0;  // the buffer the IN transfer fills
    bool inFlight_ = false;
    std::array<Delivery, 2> deliveries_{};  // in order of arrival
    std::size_t deliveryCount_ = 0;
    bool inRetryDue_ = false;                     // no buffer was free to submit into
    std::optional<int> inStatus_;                 // an IN transfer that did not complete
    std::optional<common::Error> inSubmitError_;  // a resubmission refused in a completion

    // The OUT way.
    std::array<std::uint8_t, outSize> outBuffer_{};
    std::size_t outLength_ = 0;
    unsigned outTimeoutMs_ = 0;
    WriteDone writeDone_;
    bool outFlight_ = false;
    bool outQueued_ = false;  // waits for a blocking call to end
    std::optional<int> outStatus_;

    // Halts to clear on the helper thread, in order, at most one per endpoint.
    std::array<std::uint8_t, 2> clears_{};  // the endpoints
    std::size_t clearCount_ = 0;

    std::optional<common::Error> failure_;  // event handling threw
    std::optional<common::Error> end_;      // what failed reported
    bool ended_ = false;
    bool closed_ = false;
};

}  // namespace usb
