#include "driver/usb/context.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

#include "driver/usb/errors.h"

namespace usb {
namespace {

// The diagnostic line of the event thread, apart from the program's log.
void logEventError(int code) noexcept {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "";
    if (localtime_r(&now, &local) != nullptr) {
        (void)std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    }
    try {
        (void)std::fprintf(stderr, "%s handle_events: error: %s\n", stamp,
                           libusbError(code).text().c_str());
    } catch (...) {
        // Out of memory for the text: the line is lost, the thread goes on.
    }
}

const common::Error eventHandlingFailed("usb: USB event handling failed",
                                        common::Error::Kind::DeviceGone);

}  // namespace

common::Result<std::shared_ptr<Context>> Context::create(std::shared_ptr<LibusbApi> api) {
    libusb_context* ctx = nullptr;
    if (int r = api->init(&ctx); r != 0) {
        return libusbError(r);
    }
    LibusbApi& lib = *api;
    std::shared_ptr<Context> context;
    try {
        context.reset(new Context(std::move(api), ctx));
    } catch (const std::exception&) {
        lib.exit(ctx);
        return common::Error("usb: out of memory for the USB context");
    }
    try {
        context->events_ = std::thread([self = context.get()] { self->handleEvents(); });
    } catch (const std::exception&) {
        // The destructor exits libusb; there is no thread to stop.
        return common::Error("usb: cannot start the USB event thread");
    }
    return context;
}

Context::Context(std::shared_ptr<LibusbApi> api, libusb_context* ctx)
    : api_(std::move(api)), ctx_(ctx) {}

Context::~Context() {
    std::lock_guard lock(mu_);
    if (!closed_) {
        shutDown();
    }
}

void Context::handleEvents() noexcept {
    // libusb may write back into the time value, so each call gets a copy.
    const timeval period{0, 100000};
    while (!stop_.load()) {
        timeval tv = period;
        int r = 0;
        // The top of the event thread: nothing may escape it.
        try {
            r = api_->handleEventsTimeoutCompleted(ctx_, &tv, nullptr);
        } catch (const std::exception& e) {
            fail(e.what());
            continue;
        } catch (...) {
            fail("unknown exception");
            continue;
        }
        if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) {
            logEventError(r);
        }
    }
}

void Context::fail(const char* what) noexcept {
    std::unique_lock lock(failMu_);
    if (failure_) {
        // Failing again: retry no faster than the handling period.
        failWake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_.load(); });
        return;
    }
    try {
        failure_ = common::Error(std::string("usb: USB event handling failed: ") + what,
                                 common::Error::Kind::DeviceGone);
    } catch (...) {
        failure_ = eventHandlingFailed;  // no memory for the text
    }
    for (libusb_transfer* t : tracked_) {
        try {
            (void)api_->cancelTransfer(t);
        } catch (...) {
            // The transfer ends when libusb completes it, or at close.
        }
    }
}

std::optional<common::Error> Context::submit(libusb_transfer* transfer) {
    // Under the lock, so that a failure either refuses it or cancels it.
    std::lock_guard lock(failMu_);
    if (failure_) {
        return failure_;
    }
    tracked_.insert(transfer);
    if (int r = api_->submitTransfer(transfer); r != 0) {
        tracked_.erase(transfer);
        return libusbError(r);
    }
    return std::nullopt;
}

void Context::untrack(libusb_transfer* transfer) {
    std::lock_guard lock(failMu_);
    tracked_.erase(transfer);
}

std::optional<common::Error> Context::failure() const {
    std::lock_guard lock(failMu_);
    return failure_;
}

void Context::addOpenDevice(const void* device) {
    std::lock_guard lock(mu_);
    openDevices_.insert(device);
}

void Context::removeOpenDevice(const void* device) {
    std::lock_guard lock(mu_);
    openDevices_.erase(device);
}

void Context::close() {
    std::lock_guard lock(mu_);
    if (closed_ || !openDevices_.empty()) {
        return;
    }
    shutDown();
}

void Context::shutDown() {
    closed_ = true;
    {
        std::lock_guard lock(failMu_);
        stop_.store(true);
    }
    failWake_.notify_all();
    // Wakes a handling call in progress, so the thread sees the stop at once.
    api_->interruptEventHandler(ctx_);
    if (events_.joinable()) {
        events_.join();
    }
    api_->exit(ctx_);
}

}  // namespace usb
