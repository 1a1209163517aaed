#include "driver/usb/transport.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "driver/usb/errors.h"

namespace usb {
namespace {

// How long close() lets libusb take to hand back what it cancelled.
constexpr std::chrono::milliseconds reapRound{100};
constexpr int reapRounds = 50;

const common::Error& eventHandlingFailedText() {
    static const common::Error error("usb: USB event handling failed",
                                     common::Error::Kind::DeviceGone);
    return error;
}

const common::Error& writeUnderWay() {
    static const common::Error error("usb: a write is already under way");
    return error;
}

void prepare(libusb_transfer* t, libusb_device_handle* handle, const Endpoint& endpoint,
             libusb_transfer_cb_fn callback, void* userData) {
    t->dev_handle = handle;
    t->endpoint = endpoint.address;
    t->type = endpoint.transferType;
    t->timeout = 0;
    t->flags = 0;
    t->num_iso_packets = 0;
    t->callback = callback;
    t->user_data = userData;
}

std::size_t lengthOf(const libusb_transfer* t) {
    return static_cast<std::size_t>(std::clamp(t->actual_length, 0, t->length));
}

}  // namespace

common::Result<std::unique_ptr<Transport>> Transport::GetDevice(sd_event* loop,
                                                                std::shared_ptr<LibusbApi> api,
                                                                std::uint16_t vid,
                                                                std::uint16_t pid,
                                                                Options options) {
    // Whatever was acquired is released, in reverse order, as the locals go:
    // the transfers, the handle, then the context.
    try {
        auto ctx = Context::create(loop, api);
        if (!ctx) {
            return ctx.error();
        }
        auto device = openDevice(**ctx, vid, pid);
        if (!device) {
            return device.error();
        }
        auto endpoints = claimStick(**ctx, device->handle.get(), device->summary);
        if (!endpoints) {
            return endpoints.error();
        }
        TransferPtr in(api->allocTransfer(0), {api.get()});
        TransferPtr out(api->allocTransfer(0), {api.get()});
        if (!in || !out) {
            api->releaseInterface(device->handle.get(), 0);
            return common::Error("usb: cannot allocate a transfer");
        }
        return std::unique_ptr<Transport>(
            new Transport(std::move(api), std::move(*ctx), std::move(*device), *endpoints,
                          std::move(in), std::move(out), std::move(options), loop));
    } catch (const std::bad_alloc&) {
        return common::Error("usb: out of memory");
    }
}

Transport::Transport(std::shared_ptr<LibusbApi> api, std::unique_ptr<Context> ctx,
                     OpenedDevice device, Endpoints endpoints, TransferPtr in, TransferPtr out,
                     Options options, sd_event* loop)
    : api_(std::move(api)),
      ctx_(std::move(ctx)),
      handle_(std::move(device.handle)),
      endpoints_(endpoints),
      in_(std::move(in)),
      out_(std::move(out)),
      options_(std::move(options)),
      recovery_(options_.firstPause, options_.longestPause),
      retry_(loop, [this] { guarded([this] { retryRead(); }); }),
      blocking_(loop) {
    prepare(in_.get(), handle_.get(), endpoints_.in, &onInDone, this);
    prepare(out_.get(), handle_.get(), endpoints_.out, &onOutDone, this);
    ctx_->setHooks(
        {[this] { afterEvents(); }, [this](const char* what) { eventHandlingFailed(what); }});
}

Transport::~Transport() {
    close();
}

void Transport::start(Handlers handlers) {
    handlers_ = std::move(handlers);
    if (auto refused = submitIn()) {
        readFailed(*refused);
    }
}

[[gnu::hot]] std::optional<common::Error> Transport::submitIn() {
    if (ended() || inFlight_) {
        return std::nullopt;
    }
    if (ctx_->held()) {
        inRetryDue_ = true;  // submitted once the blocking call is over
        return std::nullopt;
    }
    if (inBusy_[inFill_]) {
        if (inBusy_[inFill_ ^ 1]) {
            inRetryDue_ = true;  // submitted once a buffer is handed back
            return std::nullopt;
        }
        inFill_ ^= 1;
    }
    libusb_transfer* t = in_.get();
    t->buffer = inBuffers_[inFill_].data();
    t->length = static_cast<int>(inSize);
    t->actual_length = 0;
    if (int r = api_->submitTransfer(t); r != 0) {
        return libusbError(r);
    }
    inFlight_ = true;
    ctx_->timeoutsChanged();
    return std::nullopt;
}

[[gnu::hot]] void LIBUSB_CALL Transport::onInDone(libusb_transfer* transfer) noexcept {
    auto* self = static_cast<Transport*>(transfer->user_data);
    self->inFlight_ = false;
    if (self->ended()) {
        return;  // cancelled by close() or by a failure: nothing more to hand on
    }
    const std::size_t count = lengthOf(transfer);
    const std::size_t filled = self->inFill_;
    if (count > 0) {
        self->inBusy_[filled] = true;
        self->deliveries_[self->deliveryCount_++] = Delivery{filled, count};
    }
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
        self->inStatus_ = transfer->status;
        return;
    }
    // The stick's next bytes may come while these are handed on.
    try {
        self->inSubmitError_ = self->submitIn();
    } catch (...) {
        self->inStatus_ = LIBUSB_TRANSFER_ERROR;  // no memory for the text
    }
}

std::optional<common::Error> Transport::submitOut() {
    libusb_transfer* t = out_.get();
    t->buffer = outBuffer_.data();
    t->length = static_cast<int>(outLength_);
    t->timeout = outTimeoutMs_;
    t->actual_length = 0;
    if (int r = api_->submitTransfer(t); r != 0) {
        return libusbError(r);
    }
    outFlight_ = true;
    ctx_->timeoutsChanged();
    return std::nullopt;
}

void LIBUSB_CALL Transport::onOutDone(libusb_transfer* transfer) noexcept {
    auto* self = static_cast<Transport*>(transfer->user_data);
    self->outFlight_ = false;
    if (!self->ended()) {
        self->outStatus_ = transfer->status;
    }
}

void Transport::write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout,
                      WriteDone done) {
    if (closed_) {
        done(deviceClosed());
        return;
    }
    if (failure_ || end_) {
        done(failure_ ? *failure_ : *end_);
        return;
    }
    if (writeDone_ || outFlight_) {
        done(writeUnderWay());
        return;
    }
    if (bytes.size() > outSize) {
        done(common::Error("usb: a write of " + std::to_string(bytes.size()) +
                           " bytes is longer than the transport's buffer"));
        return;
    }
    std::copy(bytes.begin(), bytes.end(), outBuffer_.begin());
    outLength_ = bytes.size();
    // libusb reads 0 as no limit; the shortest limit it knows is 1 ms.
    outTimeoutMs_ =
        timeout.count() <= 0
            ? 0u
            : static_cast<unsigned>(std::min<std::chrono::milliseconds::rep>(
                  std::max<std::chrono::milliseconds::rep>(timeout.count(), 1), UINT_MAX));
    writeDone_ = std::move(done);
    if (ctx_->held()) {
        outQueued_ = true;  // submitted once the blocking call is over
        return;
    }
    if (auto refused = submitOut()) {
        completeWrite(std::move(refused));
    }
}

void Transport::completeWrite(std::optional<common::Error> result) {
    if (ended()) {
        return;
    }
    WriteDone done = std::move(writeDone_);
    writeDone_ = nullptr;
    if (done) {
        done(std::move(result));
    }
}

void Transport::finishWrite() {
    const int status = *outStatus_;
    outStatus_.reset();
    if (status == LIBUSB_TRANSFER_COMPLETED) {
        completeWrite(std::nullopt);
        return;
    }
    if (status == LIBUSB_TRANSFER_STALL) {
        // A halted endpoint stalls every transfer until the halt is cleared.
        clearHalt(endpoints_.out.address);
        return;
    }
    completeWrite(transferError(status));
}

// What the completions of one round of libusb's event handling left: the
// write's end, the bytes in the order they came, then a read's failure.
[[gnu::hot]] void Transport::afterEvents() {
    if (ended()) {
        return;
    }
    if (outStatus_) {
        finishWrite();
        if (ended()) {
            return;
        }
    }
    while (deliveryCount_ > 0) {
        const Delivery d = deliveries_[0];
        deliveries_[0] = deliveries_[1];
        --deliveryCount_;
        recovery_.bytesArrived();
        handlers_.received(std::span<const std::uint8_t>(inBuffers_[d.buffer].data(), d.count));
        inBusy_[d.buffer] = false;
        if (ended()) {
            return;
        }
    }
    if (inRetryDue_ && !ctx_->held()) {
        inRetryDue_ = false;
        if (auto refused = submitIn()) {
            readFailed(*refused);
        }
    }
    if (inSubmitError_) {
        common::Error refused = std::move(*inSubmitError_);
        inSubmitError_.reset();
        readFailed(refused);
    }
    if (inStatus_ && !ended()) {
        const int status = *inStatus_;
        inStatus_.reset();
        if (status == LIBUSB_TRANSFER_STALL) {
            clearHalt(endpoints_.in.address);
        } else {
            readFailed(transferError(status));
        }
    }
}

void Transport::readFailed(const common::Error& error) {
    if (ended()) {
        return;
    }
    common::Result<std::chrono::milliseconds> pause = recovery_.failed(options_.now(), error);
    if (!pause) {
        fail(pause.error());
        return;
    }
    if (!retry_.arm(*pause)) {
        fail(common::Error("usb: cannot arm the pause before the next read").wrap(error.text()));
    }
}

void Transport::retryRead() {
    if (auto refused = submitIn()) {
        readFailed(*refused);
    }
}

void Transport::clearHalt(std::uint8_t endpoint) {
    if (ended()) {
        return;
    }
    clears_[clearCount_++] = endpoint;
    if (!blocking_.busy()) {
        startNextClear();
    }
}

void Transport::startNextClear() {
    if (clearCount_ == 0 || ended()) {
        return;
    }
    LibusbApi* api = api_.get();
    libusb_device_handle* handle = handle_.get();
    const std::uint8_t endpoint = clears_[0];
    // The kernel holds the device for the call: nothing else is asked of it meanwhile.
    ctx_->hold();
    // The kernel's clear-halt also resets the host's data toggle of the
    // endpoint; a CLEAR_FEATURE sent as a plain control transfer would not.
    const bool started =
        blocking_.start([api, handle, endpoint] { return api->clearHalt(handle, endpoint); },
                        [this](int result) { guarded([&] { clearDone(result); }); });
    if (!started) {
        clearDone(LIBUSB_ERROR_NO_MEM);  // no thread to be had
    }
}

void Transport::clearDone(int result) {
    ctx_->resume();
    if (ended() || clearCount_ == 0) {
        return;
    }
    const std::uint8_t endpoint = clears_[0];
    clears_[0] = clears_[1];
    --clearCount_;
    common::Error error = transferError(LIBUSB_TRANSFER_STALL);
    if (result != 0) {
        error = libusbError(result).wrap(error.text() + ", then clearing the halt failed");
    }
    if (endpoint == endpoints_.in.address) {
        readFailed(error);
    } else {
        completeWrite(std::move(error));
    }
    if (ended()) {
        return;
    }
    if (clearCount_ > 0) {
        startNextClear();
        return;
    }
    if (outQueued_) {
        outQueued_ = false;
        if (auto refused = submitOut()) {
            completeWrite(std::move(refused));
        }
    }
    if (inRetryDue_ && !ended()) {
        inRetryDue_ = false;
        if (auto refused = submitIn()) {
            readFailed(*refused);
        }
    }
}

template <class Fn>
void Transport::guarded(Fn&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        eventHandlingFailed(e.what());
    } catch (...) {
        eventHandlingFailed("unknown exception");
    }
}

void Transport::eventHandlingFailed(const char* what) noexcept {
    if (ended()) {
        return;
    }
    try {
        failure_ = common::Error(std::string("usb: USB event handling failed: ") + what,
                                 common::Error::Kind::DeviceGone);
    } catch (...) {
        failure_ = eventHandlingFailedText();  // no memory for the text
    }
    // Its transfers may never complete: they end here, and every later one with this.
    if (inFlight_) {
        (void)api_->cancelTransfer(in_.get());
    }
    if (outFlight_) {
        (void)api_->cancelTransfer(out_.get());
    }
    fail(*failure_);
}

void Transport::fail(const common::Error& error) noexcept {
    if (ended()) {
        return;
    }
    ended_ = true;
    end_ = error;
    retry_.disarm();
    try {
        if (handlers_.failed) {
            handlers_.failed(error);
        }
    } catch (...) {
        // The last word was said: nothing is left to tell of this.
    }
}

void Transport::close() noexcept {
    if (closed_) {
        return;
    }
    closed_ = true;
    retry_.disarm();
    if (blocking_.busy()) {
        // A cancel or a release beside the call would wait in the kernel with the loop.
        blocking_.finish();
        ctx_->resume();
    }
    clearCount_ = 0;
    // libusb may not close a handle with transfers outstanding.
    if (inFlight_) {
        (void)api_->cancelTransfer(in_.get());
    }
    if (outFlight_) {
        (void)api_->cancelTransfer(out_.get());
    }
    for (int round = 0; round < reapRounds && (inFlight_ || outFlight_); ++round) {
        ctx_->handleEventsFor(reapRound);
    }
    if (inFlight_ || outFlight_) {
        // libusb still owns them: they stay, and with them the device and
        // the context, rather than be freed under libusb.
        (void)in_.release();
        (void)out_.release();
        (void)handle_.release();
        (void)ctx_.release();
        return;
    }
    api_->releaseInterface(handle_.get(), 0);
    in_.reset();
    out_.reset();
    handle_.reset();
    ctx_->close();
}

}  // namespace usb
