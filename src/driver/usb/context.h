#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/result.h"
#include "driver/usb/libusb_api.h"

namespace usb {

// A libusb context with the USB event thread that completes its transfers.
// Thread-safe. The event thread runs until close() or destruction. Should
// event handling throw, the thread takes it as a failure of the transport:
// it cancels the transfers in flight, which then end with that error as
// every later one does, and goes on handling events so that they complete.
class Context {
  public:
    static common::Result<std::shared_ptr<Context>> create(std::shared_ptr<LibusbApi> api);

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

    LibusbApi& api() const noexcept { return *api_; }
    libusb_context* get() const noexcept { return ctx_; }

    void addOpenDevice(const void* device);
    void removeOpenDevice(const void* device);

    // Submits the transfer and keeps it known until untrack, so that a
    // failure of the event thread can cancel it. Once the event thread has
    // failed, nothing is submitted and that failure is returned.
    std::optional<common::Error> submit(libusb_transfer* transfer);
    void untrack(libusb_transfer* transfer);
    // Set once event handling has thrown; transfers then end with it.
    std::optional<common::Error> failure() const;

    // Stops the event thread and exits libusb, unless a device opened
    // through this context is still open. Idempotent.
    void close();

  private:
    Context(std::shared_ptr<LibusbApi> api, libusb_context* ctx);
    void handleEvents() noexcept;
    void fail(const char* what) noexcept;
    void shutDown();

    std::shared_ptr<LibusbApi> api_;
    libusb_context* ctx_;
    std::atomic<bool> stop_{false};
    std::thread events_;

    std::mutex mu_;
    std::set<const void*> openDevices_;  // guarded by mu_
    bool closed_ = false;                // guarded by mu_

    // Never held while taking mu_.
    mutable std::mutex failMu_;
    std::condition_variable failWake_;      // stop_ was set
    std::optional<common::Error> failure_;  // guarded by failMu_
    std::set<libusb_transfer*> tracked_;    // guarded by failMu_
};

}  // namespace usb
