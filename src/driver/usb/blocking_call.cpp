/*
 * Runs one blocking call on a helper thread and brings its result back through an eventfd that the
 * loop watches. The helper stores result_ and then signals; onSignal() joins it and runs the done
 * callback, whereas finish() joins and drops the callback. A joinable thread_ is what marks a call
 * as under way.
 */
#include "driver/usb/blocking_call.h"

#include <libusb.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace usb {

BlockingCall::~BlockingCall() {
    // The helper uses this object's members and fd_, so it is joined first; the source then goes
    // before its descriptor is closed.
    finish();
    source_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool BlockingCall::ensureSignal() noexcept {
    if (source_) {
        return true;
    }
    // The descriptor and source are kept for later calls; a descriptor whose source could not be
    // added is reused on the next try.
    if (fd_ < 0) {
        fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ < 0) {
            return false;
        }
    }
    sd_event_source* raw = nullptr;
    if (sd_event_add_io(loop_, &raw, fd_, EPOLLIN, &onSignal, this) < 0) {
        return false;
    }
    source_.reset(raw);
    return true;
}

bool BlockingCall::start(std::function<int()> call, std::function<void(int)> done) {
    if (busy() || !ensureSignal()) {
        return false;
    }
    call_ = std::move(call);
    done_ = std::move(done);
    try {
        thread_ = std::thread([this] {
            (void)pthread_setname_np(pthread_self(), "kolvarin-usb");
            try {
                result_ = call_();
            } catch (...) {
                result_ = LIBUSB_ERROR_OTHER;  // nothing may escape the thread
            }
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
        });
    } catch (...) {
        return false;  // no thread to be had
    }
    return true;
}

void BlockingCall::finish() noexcept {
    if (!thread_.joinable()) {
        return;
    }
    thread_.join();
    std::uint64_t count = 0;
    // Takes back the helper's signal; left in place, it would make onSignal() join the next call's
    // helper early and block the loop.
    [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
    call_ = nullptr;
    done_ = nullptr;
}

int BlockingCall::onSignal(sd_event_source*, int fd, std::uint32_t, void* userData) noexcept {
    auto* self = static_cast<BlockingCall*>(userData);
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
    if (!self->thread_.joinable()) {
        return 0;  // finished by a close meanwhile
    }
    self->thread_.join();  // it has signalled: only its return is left
    // The members are cleared before done runs, so done may start another call on this object.
    auto done = std::move(self->done_);
    self->done_ = nullptr;
    self->call_ = nullptr;
    if (done) {
        done(self->result_);
    }
    return 0;
}

}  // namespace usb
