#include "driver/usb/context.h"

#include <poll.h>
#include <sys/epoll.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>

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

const common::Error eventHandlingFailed("usb: USB event handling failed",
                                        common::Error::Kind::DeviceGone);

std::uint64_t monotonicUsec() noexcept {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

void LIBUSB_CALL Transfer::onDone(libusb_transfer* transfer) noexcept {
    // The waiter may reuse the slot the moment it sees this.
    static_cast<Transfer*>(transfer->user_data)->done_->set();
}

common::Result<std::shared_ptr<Context>> Context::create(std::shared_ptr<LibusbApi> api) {
    libusb_context* ctx = nullptr;
    if (int r = api->init(&ctx); r != 0) {
        return libusbError(r);
    }
    LibusbApi& lib = *api;
    std::shared_ptr<loop::Loop> loop = loop::Loop::acquire();
    if (!loop) {
        lib.exit(ctx);
        return common::Error("usb: cannot start the USB event loop");
    }
    std::shared_ptr<Context> context;
    try {
        context.reset(new Context(std::move(api), ctx, std::move(loop)));
    } catch (const std::exception&) {
        lib.exit(ctx);
        return common::Error("usb: out of memory for the USB context");
    }
    if (!context->attach()) {
        // The destructor takes back what was watched and exits libusb.
        return common::Error("usb: cannot start the USB event loop");
    }
    return context;
}

Context::Context(std::shared_ptr<LibusbApi> api, libusb_context* ctx,
                 std::shared_ptr<loop::Loop> loop)
    : api_(std::move(api)), ctx_(ctx), loop_(std::move(loop)) {}

Context::~Context() {
    bool open = false;
    {
        std::lock_guard lock(mu_);
        open = !closed_;
        closed_ = true;
    }
    if (open) {
        shutDown();
    }
}

bool Context::attach() noexcept {
    try {
        timedByLibusb_ = api_->pollfdsHandleTimeouts(ctx_) != 0;
        // Notified first: a descriptor added meanwhile is then both listed
        // and notified, and watch() takes it once.
        api_->setPollfdNotifiers(ctx_, &onFdAdded, &onFdRemoved, this);
        bool ok = false;
        bool ran = onLoop([this, &ok] {
            sd_event* e = loop_->event();
            if (sd_event_add_exit(e, &exit_, &onLoopExit, this) < 0) {
                return;
            }
            if (!timedByLibusb_ &&
                (sd_event_add_time(e, &timer_, CLOCK_MONOTONIC, 0, 1, &onTimer, this) < 0 ||
                 sd_event_source_set_enabled(timer_, SD_EVENT_OFF) < 0)) {
                return;
            }
            const libusb_pollfd** fds = api_->getPollfds(ctx_);
            if (fds == nullptr) {
                return;
            }
            ok = true;
            for (const libusb_pollfd** p = fds; *p != nullptr; ++p) {
                ok = watch((*p)->fd, (*p)->events) && ok;
            }
            api_->freePollfds(fds);
        });
        return ran && ok;
    } catch (...) {
        return false;
    }
}

void Context::detach() noexcept {
    for (Watch& w : watches_) {
        sd_event_source_disable_unref(w.source);
    }
    watches_.clear();
    timer_ = sd_event_source_disable_unref(timer_);
    exit_ = sd_event_source_disable_unref(exit_);
}

bool Context::watch(int fd, short events) noexcept {
    const std::uint32_t mask =
        ((events & POLLIN) != 0 ? EPOLLIN : 0u) | ((events & POLLOUT) != 0 ? EPOLLOUT : 0u);
    for (Watch& w : watches_) {
        if (w.fd == fd) {
            return sd_event_source_set_io_events(w.source, mask) >= 0;
        }
    }
    try {
        watches_.reserve(watches_.size() + 1);
    } catch (...) {
        return false;
    }
    sd_event_source* source = nullptr;
    if (sd_event_add_io(loop_->event(), &source, fd, mask, &onIo, this) < 0) {
        return false;
    }
    if (held_ > 0 && sd_event_source_set_enabled(source, SD_EVENT_OFF) < 0) {
        sd_event_source_disable_unref(source);
        return false;
    }
    watches_.push_back(Watch{fd, source});
    return true;
}

void Context::unwatch(int fd) noexcept {
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->fd == fd) {
            sd_event_source_disable_unref(it->source);
            watches_.erase(it);
            return;
        }
    }
}

template <class Fn>
bool Context::onLoop(Fn&& fn) {
    {
        std::lock_guard lock(loopMu_);
        if (loopEnded_) {
            return false;
        }
    }
    if (loop_->onLoopThread()) {
        fn();
        return true;
    }
    bool done = false;
    if (!loop_->post([this, &fn, &done] {
            fn();
            std::lock_guard lock(loopMu_);
            done = true;
            loopDone_.notifyAll();
        })) {
        return false;
    }
    // An ended loop runs no more jobs: then fn never runs.
    std::unique_lock lock(loopMu_);
    loopDone_.wait(lock, [&] { return done || loopEnded_; });
    return done;
}

void LIBUSB_CALL Context::onFdAdded(int fd, short events, void* userData) noexcept {
    auto* self = static_cast<Context*>(userData);
    bool ok = false;
    try {
        (void)self->onLoop([self, fd, events, &ok] { ok = self->watch(fd, events); });
    } catch (...) {
    }
    if (!ok) {
        // Its transfers could never complete: better they fail at once.
        self->fail("cannot watch a USB descriptor");
    }
}

void LIBUSB_CALL Context::onFdRemoved(int fd, void* userData) noexcept {
    auto* self = static_cast<Context*>(userData);
    // libusb closes the descriptor once this returns: the loop must be done
    // with it by then, or it would later drop whatever reuses the number.
    try {
        (void)self->onLoop([self, fd] { self->unwatch(fd); });
    } catch (...) {
    }
}

// The fibers whose transfers ended go on in this turn of the loop: a page
// reaches the bus without a turn of the loop per hand-off.
int Context::onIo(sd_event_source*, int, std::uint32_t, void* userData) noexcept {
    auto* self = static_cast<Context*>(userData);
    self->handleEvents();
    const std::shared_ptr<loop::Loop> loop = self->loop_;  // a fiber may let go of this context
    loop->runReadyNow();
    return 0;
}

int Context::onTimer(sd_event_source*, std::uint64_t, void* userData) noexcept {
    return onIo(nullptr, -1, 0, userData);  // a timeout is handled as a ready descriptor is
}

int Context::onLoopExit(sd_event_source*, void* userData) noexcept {
    auto* self = static_cast<Context*>(userData);
    self->detach();
    std::lock_guard lock(self->loopMu_);
    self->loopEnded_ = true;
    self->loopDone_.notifyAll();
    return 0;
}

void Context::handleEvents() noexcept {
    // Called when a descriptor is ready or a timeout is due: nothing to wait for.
    timeval zero{0, 0};
    int r = 0;
    try {
        r = api_->handleEventsTimeoutCompleted(ctx_, &zero, nullptr);
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unknown exception");
    }
    if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) {
        logEventError(r);
    }
    armTimer();
}

void Context::armTimer() noexcept {
    if (timedByLibusb_ || timer_ == nullptr || held_ > 0) {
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
        (void)sd_event_source_set_enabled(timer_, SD_EVENT_OFF);
        return;
    }
    const std::uint64_t in = static_cast<std::uint64_t>(next.tv_sec) * 1000000u +
                             static_cast<std::uint64_t>(next.tv_usec);
    (void)sd_event_source_set_time(timer_, monotonicUsec() + in);
    (void)sd_event_source_set_enabled(timer_, SD_EVENT_ONESHOT);
}

void Context::requestTimer() noexcept {
    if (timedByLibusb_) {
        return;
    }
    if (loop_->onLoopThread()) {
        armTimer();
        return;
    }
    // One request in the queue at a time; it reads the timeouts when it runs.
    if (timerRequested_.exchange(true)) {
        return;
    }
    try {
        std::weak_ptr<Context> weak = weak_from_this();
        if (loop_->post([weak] {
                if (auto self = weak.lock()) {
                    self->timerRequested_.store(false);
                    self->armTimer();
                }
            })) {
            return;
        }
    } catch (...) {
    }
    timerRequested_.store(false);
}

void Context::fail(const char* what) noexcept {
    std::lock_guard lock(failMu_);
    if (failure_) {
        return;
    }
    try {
        failure_ = common::Error(std::string("usb: USB event handling failed: ") + what,
                                 common::Error::Kind::DeviceGone);
    } catch (...) {
        failure_ = eventHandlingFailed;  // no memory for the text
    }
    for (Transfer* t = tracked_; t != nullptr; t = t->next_) {
        try {
            (void)api_->cancelTransfer(t->raw_.get());
        } catch (...) {
            // The transfer ends when libusb completes it, or at close.
        }
    }
}

std::optional<common::Error> Context::submit(Transfer& transfer) {
    {
        // Under the lock, so that a failure either refuses it or cancels it.
        std::lock_guard lock(failMu_);
        if (failure_) {
            return failure_;
        }
        transfer.prev_ = nullptr;
        transfer.next_ = tracked_;
        if (tracked_ != nullptr) {
            tracked_->prev_ = &transfer;
        }
        tracked_ = &transfer;
        if (int r = api_->submitTransfer(transfer.raw_.get()); r != 0) {
            tracked_ = transfer.next_;
            if (tracked_ != nullptr) {
                tracked_->prev_ = nullptr;
            }
            transfer.next_ = nullptr;
            return libusbError(r);
        }
    }
    requestTimer();
    return std::nullopt;
}

void Context::untrack(Transfer& transfer) noexcept {
    std::lock_guard lock(failMu_);
    if (transfer.prev_ != nullptr) {
        transfer.prev_->next_ = transfer.next_;
    } else if (tracked_ == &transfer) {
        tracked_ = transfer.next_;
    } else {
        return;  // not in the list
    }
    if (transfer.next_ != nullptr) {
        transfer.next_->prev_ = transfer.prev_;
    }
    transfer.prev_ = transfer.next_ = nullptr;
}

void Context::cancel(libusb_device_handle* handle) noexcept {
    std::lock_guard lock(failMu_);
    for (Transfer* t = tracked_; t != nullptr; t = t->next_) {
        if (t->raw_->dev_handle == handle) {
            try {
                (void)api_->cancelTransfer(t->raw_.get());
            } catch (...) {
            }
        }
    }
}

void Context::enableWatches(int enabled) noexcept {
    for (Watch& w : watches_) {
        (void)sd_event_source_set_enabled(w.source, enabled);
    }
}

bool Context::holdEvents() noexcept {
    try {
        return onLoop([this] {
            if (held_++ == 0) {
                // Out of epoll: a ready descriptor waits for the resume instead of spinning.
                enableWatches(SD_EVENT_OFF);
                if (timer_ != nullptr) {
                    (void)sd_event_source_set_enabled(timer_, SD_EVENT_OFF);
                }
            }
        });
    } catch (...) {
        return false;  // no memory to queue it
    }
}

void Context::resumeEvents() noexcept {
    bool ran = false;
    try {
        ran = onLoop([this] {
            if (held_ > 0 && --held_ == 0) {
                enableWatches(SD_EVENT_ON);
                armTimer();
            }
        });
    } catch (...) {
    }
    if (!ran) {
        // No transfer would complete again: better later ones fail at once.
        fail("cannot resume it");
    }
}

std::optional<common::Error> Context::failure() const {
    std::lock_guard lock(failMu_);
    return failure_;
}

void Context::deviceOpened(const Device& device) {
    std::lock_guard lock(mu_);
    openDevices_.insert(&device);
}

void Context::deviceClosed(const Device& device) {
    std::lock_guard lock(mu_);
    openDevices_.erase(&device);
}

void Context::close() {
    {
        std::lock_guard lock(mu_);
        if (closed_ || !openDevices_.empty()) {
            return;
        }
        closed_ = true;
    }
    shutDown();
}

void Context::shutDown() {
    // No more notices, then nothing watched, before libusb closes its descriptors.
    api_->setPollfdNotifiers(ctx_, nullptr, nullptr, nullptr);
    try {
        (void)onLoop([this] { detach(); });
    } catch (...) {
        // No memory to queue it: the loop ended or the process is going down.
    }
    api_->exit(ctx_);
}

}  // namespace usb
