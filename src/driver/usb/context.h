#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/result.h"
#include "driver/usb/libusb_api.h"

namespace usb {

// A libusb context with the USB event thread that completes its transfers.
// Thread-safe. The event thread runs until close() or destruction.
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

    // Stops the event thread and exits libusb, unless a device opened
    // through this context is still open. Idempotent.
    void close();

  private:
    Context(std::shared_ptr<LibusbApi> api, libusb_context* ctx);
    void handleEvents() noexcept;
    void shutDown();

    std::shared_ptr<LibusbApi> api_;
    libusb_context* ctx_;
    std::atomic<bool> stop_{false};
    std::thread events_;

    std::mutex mu_;
    std::set<const void*> openDevices_;  // guarded by mu_
    bool closed_ = false;                // guarded by mu_
};

}  // namespace usb
