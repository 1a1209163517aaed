#pragma once

#include <systemd/sd-event.h>

#include <functional>
#include <thread>

#include "common/event.h"
#include "common/result.h"

namespace usb {

// One libusb call that waits for a control request on the stick (clearing
// a halt), which the kernel may let run for 5 s: it runs on a short-lived
// helper thread, "kolvarin-usb", while the loop goes on, and its result comes
// back to the loop as a callback. What crosses: the call with what it
// captured, handed over as the thread starts, and its int result, written by
// the helper before it signals the eventfd and read by the loop after
// join(): the thread's start and join order both, so no lock is needed.
// Loop thread only, one call at a time.
class BlockingCall {
  public:
    explicit BlockingCall(sd_event* loop) noexcept : loop_(loop) {}
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;
    ~BlockingCall();

    // Starts call; done(result) runs on the loop once it has returned.
    // False when no thread or descriptor could be had: nothing runs then.
    bool start(std::function<int()> call, std::function<void(int result)> done);
    bool busy() const noexcept { return thread_.joinable(); }
    // Waits for a call under way to return (the kernel bounds it); its done
    // callback does not run.
    void finish() noexcept;

  private:
    bool ensureSignal() noexcept;
    static int onSignal(sd_event_source*, int fd, std::uint32_t, void* userData) noexcept;

    sd_event* loop_;
    int fd_ = -1;  // eventfd: the helper has returned its result
    common::EventSourcePtr source_;
    std::thread thread_;  // the helper; what crosses is said above
    std::function<int()> call_;
    std::function<void(int)> done_;
    int result_ = 0;
};

}  // namespace usb
