#pragma once

#include <systemd/sd-event.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/event.h"
#include "common/result.h"
#include "driver/usb/libusb_api.h"

namespace usb {

// A libusb context whose descriptors (and, where libusb does not fold them
// into a descriptor, its timeouts) are sources on an sd-event loop: libusb's
// completion callbacks run on the loop, inside handleEvents(). An idle
// context costs no wake-up. Loop thread only: libusb tells of descriptors
// added or removed on the thread that opens, closes or handles events, which
// is the loop's here.
class Context {
  public:
    struct Hooks {
        // After each round of libusb's event handling, outside libusb's own
        // dispatch: what the completions left for their owner to do.
        std::function<void()> handled;
        // Event handling threw; the text names what it threw.
        std::function<void(const char* what)> threw;
    };

    static common::Result<std::unique_ptr<Context>> create(sd_event* loop,
                                                           std::shared_ptr<LibusbApi> api);
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    LibusbApi& api() const noexcept { return *api_; }
    libusb_context* get() const noexcept { return ctx_; }
    void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

    // Handles what is due without waiting, then calls the handled hook.
    void handleEvents() noexcept;
    // Waits up to within for libusb's events and handles them; no hook runs.
    // For a close that must reap what it cancelled.
    void handleEventsFor(std::chrono::milliseconds within) noexcept;
    // A transfer was submitted: libusb may have a new timeout to watch.
    void timeoutsChanged() noexcept;

    // While a blocking call holds the device, the kernel makes every other
    // request on it wait, reaping a completion included: event handling
    // stops (the descriptors leave epoll, so a ready one does not spin the
    // loop), and takes up on resume what came meanwhile. Calls nest.
    void hold() noexcept;
    void resume() noexcept;
    bool held() const noexcept { return held_ > 0; }

    // Stops watching libusb's descriptors and exits libusb. Idempotent; no
    // device may be open any more.
    void close() noexcept;

  private:
    struct Watch {
        int fd = -1;
        common::EventSourcePtr source;
    };

    Context(sd_event* loop, std::shared_ptr<LibusbApi> api, libusb_context* ctx);
    bool attach() noexcept;
    bool watch(int fd, short events) noexcept;
    void unwatch(int fd) noexcept;
    void runLibusb(timeval within) noexcept;
    void armTimeouts() noexcept;

    static void LIBUSB_CALL onFdAdded(int fd, short events, void* userData) noexcept;
    static void LIBUSB_CALL onFdRemoved(int fd, void* userData) noexcept;
    static int onIo(sd_event_source*, int fd, std::uint32_t revents, void* userData) noexcept;

    sd_event* loop_;
    std::shared_ptr<LibusbApi> api_;
    libusb_context* ctx_;
    bool closed_ = false;
    bool timedByLibusb_ = true;  // libusb's own descriptors bring its timeouts
    bool watchFailed_ = false;   // a descriptor could not be watched
    std::vector<Watch> watches_;
    common::Timer timeouts_;  // armed only while a timeout is pending, and not held
    std::size_t held_ = 0;
    Hooks hooks_;
};

}  // namespace usb
