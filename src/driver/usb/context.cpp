#include "driver/usb/context.h"

#include <poll.h>
#include <sys/epoll.h>

#include <cstdio>
#include <ctime>
#include <exception>

#include "driver/usb/errors.h"

namespace usb {
namespace {

// The diagnostic line of event handling, apart from the program's log.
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
        // Out of memory for the text: the line is lost, handling goes on.
    }
}

}  // namespace

common::Result<std::unique_ptr<Context>> Context::create(sd_event* loop,
                                                         std::shared_ptr<LibusbApi> api) {
    libusb_context* ctx = nullptr;
    if (int r = api->init(&ctx); r != 0) {
        return libusbError(r);
    }
    std::unique_ptr<Context> context(new Context(loop, std::move(api), ctx));
    if (!context->attach()) {
        // The destructor takes back what was watched and exits libusb.
        return common::Error("usb: cannot watch the USB descriptors");
    }
    return context;
}

Context::Context(sd_event* loop, std::shared_ptr<LibusbApi> api, libusb_context* ctx)
    : loop_(loop), api_(std::move(api)), ctx_(ctx), timeouts_(loop, [this] { handleEvents(); }) {}

Context::~Context() {
    close();
}

bool Context::attach() noexcept {
    timedByLibusb_ = api_->pollfdsHandleTimeouts(ctx_) != 0;
    // Notified first: a descriptor added meanwhile is then both listed and
    // notified, and watch() takes it once.
    api_->setPollfdNotifiers(ctx_, &onFdAdded, &onFdRemoved, this);
    const libusb_pollfd** fds = api_->getPollfds(ctx_);
    if (fds == nullptr) {
        return false;
    }
    bool ok = true;
    for (const libusb_pollfd** p = fds; *p != nullptr; ++p) {
        ok = watch((*p)->fd, (*p)->events) && ok;
    }
    api_->freePollfds(fds);
    return ok;
}

bool Context::watch(int fd, short events) noexcept {
    const std::uint32_t mask =
        ((events & POLLIN) != 0 ? EPOLLIN : 0u) | ((events & POLLOUT) != 0 ? EPOLLOUT : 0u);
    for (Watch& w : watches_) {
        if (w.fd == fd) {
            return sd_event_source_set_io_events(w.source.get(), mask) >= 0;
        }
    }
    try {
        watches_.reserve(watches_.size() + 1);
    } catch (...) {
        return false;
    }
    sd_event_source* raw = nullptr;
    if (sd_event_add_io(loop_, &raw, fd, mask, &onIo, this) < 0) {
        return false;
    }
    common::EventSourcePtr source(raw);
    if (held_ > 0 && sd_event_source_set_enabled(raw, SD_EVENT_OFF) < 0) {
        return false;
    }
    watches_.push_back(Watch{fd, std::move(source)});
    return true;
}

void Context::unwatch(int fd) noexcept {
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->fd == fd) {
            watches_.erase(it);
            return;
        }
    }
}

void LIBUSB_CALL Context::onFdAdded(int fd, short events, void* userData) noexcept {
    auto* self = static_cast<Context*>(userData);
    if (!self->watch(fd, events)) {
        // Its transfers could never complete: the next handling round says so.
        self->watchFailed_ = true;
    }
}

void LIBUSB_CALL Context::onFdRemoved(int fd, void* userData) noexcept {
    // libusb closes the descriptor once this returns: the loop must be done
    // with it by then, or it would later drop whatever reuses the number.
    static_cast<Context*>(userData)->unwatch(fd);
}

[[gnu::hot]] int Context::onIo(sd_event_source*, int, std::uint32_t, void* userData) noexcept {
    static_cast<Context*>(userData)->handleEvents();
    return 0;
}

[[gnu::hot]] void Context::runLibusb(timeval within) noexcept {
    int r = 0;
    try {
        r = api_->handleEventsTimeoutCompleted(ctx_, &within, nullptr);
    } catch (const std::exception& e) {
        if (hooks_.threw) {
            hooks_.threw(e.what());
        }
    } catch (...) {
        if (hooks_.threw) {
            hooks_.threw("unknown exception");
        }
    }
    if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) {
        logEventError(r);
    }
}

[[gnu::hot]] void Context::handleEvents() noexcept {
    if (closed_ || held_ > 0) {
        return;
    }
    // Called when a descriptor is ready or a timeout is due: nothing to wait for.
    runLibusb(timeval{0, 0});
    if (watchFailed_ && hooks_.threw) {
        watchFailed_ = false;
        hooks_.threw("cannot watch a USB descriptor");
    }
    // The owner's work may close this context; it is then left alone.
    if (!closed_ && hooks_.handled) {
        try {
            hooks_.handled();
        } catch (const std::exception& e) {
            if (hooks_.threw) {
                hooks_.threw(e.what());
            }
        } catch (...) {
            if (hooks_.threw) {
                hooks_.threw("unknown exception");
            }
        }
    }
    if (!closed_) {
        armTimeouts();
    }
}

void Context::handleEventsFor(std::chrono::milliseconds within) noexcept {
    if (closed_) {
        return;
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(within).count();
    runLibusb(timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)});
}

[[gnu::hot]] void Context::timeoutsChanged() noexcept {
    armTimeouts();
}

[[gnu::hot]] void Context::armTimeouts() noexcept {
    if (timedByLibusb_ || held_ > 0 || closed_) {
        return;
    }
    timeval next{};
    int r = 0;
    try {
        r = api_->getNextTimeout(ctx_, &next);
    } catch (...) {
        r = LIBUSB_ERROR_OTHER;
    }
    if (r != 1) {
        timeouts_.disarm();
        return;
    }
    const std::chrono::microseconds in =
        std::chrono::seconds(next.tv_sec) + std::chrono::microseconds(next.tv_usec);
    if (!timeouts_.arm(in) && hooks_.threw) {
        hooks_.threw("cannot arm the USB timeout");
    }
}

void Context::hold() noexcept {
    if (held_++ > 0) {
        return;
    }
    for (Watch& w : watches_) {
        (void)sd_event_source_set_enabled(w.source.get(), SD_EVENT_OFF);
    }
    timeouts_.disarm();
}

void Context::resume() noexcept {
    if (held_ == 0 || --held_ > 0) {
        return;
    }
    for (Watch& w : watches_) {
        (void)sd_event_source_set_enabled(w.source.get(), SD_EVENT_ON);
    }
    armTimeouts();
}

void Context::close() noexcept {
    if (closed_) {
        return;
    }
    closed_ = true;
    // No more notices, then nothing watched, before libusb closes its descriptors.
    api_->setPollfdNotifiers(ctx_, nullptr, nullptr, nullptr);
    watches_.clear();
    timeouts_.disarm();
    api_->exit(ctx_);
}

}  // namespace usb
