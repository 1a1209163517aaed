#pragma once

#include <systemd/sd-event.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "common/result.h"
#include "driver/usb/libusb_api.h"
#include "loop/condition.h"
#include "loop/loop.h"

namespace usb {

class Device;

// One libusb transfer, submitted again and again by its owner (the reader,
// the writer), and the wait for its end: nothing is allocated per transfer.
// Used by one transfer at a time.
class Transfer {
  public:
    explicit Transfer(LibusbApi& api) : raw_(nullptr, {&api}) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Gives the libusb transfer back; the next transfer allocates again.
    void release() noexcept { raw_.reset(); }

  private:
    friend class Context;
    friend class Device;

    // libusb's completion callback, on the loop's thread.
    static void LIBUSB_CALL onDone(libusb_transfer* transfer) noexcept;

    TransferPtr raw_;
    std::optional<loop::OneShot> done_;  // made afresh for each submission
    Transfer* prev_ = nullptr;           // the context's transfers in flight
    Transfer* next_ = nullptr;
};

// A libusb context whose descriptors and timeouts are served by an event
// loop: the caller's loop at create(), or a loop on a thread of its own. An
// idle context costs no wake-up. Thread-safe. Should event handling throw,
// the context takes it as a failure of the transport: it cancels the
// transfers in flight, which then end with that error as every later one
// does. Once the loop has ended, nothing is watched any more.
class Context : public std::enable_shared_from_this<Context> {
  public:
    static common::Result<std::shared_ptr<Context>> create(std::shared_ptr<LibusbApi> api);

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    LibusbApi& api() const noexcept { return *api_; }
    libusb_context* get() const noexcept { return ctx_; }

    // A device opened through this context keeps it from closing.
    void deviceOpened(const Device& device);
    void deviceClosed(const Device& device);

    // Submits the transfer and keeps it known until untrack, so that a
    // failure of event handling can cancel it. Once event handling has
    // failed, nothing is submitted and that failure is returned.
    std::optional<common::Error> submit(Transfer& transfer);
    void untrack(Transfer& transfer) noexcept;
    // Cancels the transfers in flight on this handle.
    void cancel(libusb_device_handle* handle) noexcept;
    // Set once event handling has thrown; transfers then end with it.
    std::optional<common::Error> failure() const;

    // While a blocking call holds a device, the kernel makes every other
    // request on it wait, reaping a completion included: event handling
    // stops, and takes up on resume what came meanwhile. False when it could
    // not be stopped; resume only after a true.
    bool holdEvents() noexcept;
    void resumeEvents() noexcept;

    // Stops watching libusb's descriptors and exits libusb, unless a device
    // opened through this context is still open. Idempotent.
    void close();

  private:
    struct Watch {
        int fd = -1;
        sd_event_source* source = nullptr;
    };

    Context(std::shared_ptr<LibusbApi> api, libusb_context* ctx, std::shared_ptr<loop::Loop> loop);
    bool attach() noexcept;
    void detach() noexcept;
    bool watch(int fd, short events) noexcept;
    void unwatch(int fd) noexcept;
    // Runs fn on the loop's thread and waits for it; false when it could
    // not be queued or the loop ended first (fn then does not run).
    template <class Fn>
    bool onLoop(Fn&& fn);
    void handleEvents() noexcept;
    void armTimer() noexcept;
    void enableWatches(int enabled) noexcept;
    void requestTimer() noexcept;
    void fail(const char* what) noexcept;
    void shutDown();

    static void LIBUSB_CALL onFdAdded(int fd, short events, void* userData) noexcept;
    static void LIBUSB_CALL onFdRemoved(int fd, void* userData) noexcept;
    static int onIo(sd_event_source*, int fd, std::uint32_t revents, void* userData) noexcept;
    static int onTimer(sd_event_source*, std::uint64_t usec, void* userData) noexcept;
    static int onLoopExit(sd_event_source*, void* userData) noexcept;

    std::shared_ptr<LibusbApi> api_;
    libusb_context* ctx_;
    std::shared_ptr<loop::Loop> loop_;
    bool timedByLibusb_ = true;  // libusb's own descriptors bring its timeouts

    // The loop's thread only.
    std::vector<Watch> watches_;
    sd_event_source* timer_ = nullptr;  // armed only while a timeout is pending
    sd_event_source* exit_ = nullptr;
    std::size_t held_ = 0;  // holdEvents() not yet resumed
    std::atomic<bool> timerRequested_{false};

    std::mutex loopMu_;
    loop::Condition loopDone_;  // a job ran or the loop ended
    bool loopEnded_ = false;    // guarded by loopMu_

    std::mutex mu_;
    std::set<const Device*> openDevices_;  // guarded by mu_
    bool closed_ = false;                  // guarded by mu_

    mutable std::mutex failMu_;
    std::optional<common::Error> failure_;  // guarded by failMu_
    Transfer* tracked_ = nullptr;           // guarded by failMu_; a list through Transfer
};

}  // namespace usb
