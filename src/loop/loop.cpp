/*
 * Runs fibers and posted jobs on one thread, driven by an sd-event loop. Other threads put jobs
 * and wake-ups in the lists under postedMu_ and write to an eventfd; onPosted then moves the
 * wake-ups to ready_ and runs the jobs. runReady switches into the fibers named in ready_, and in
 * yielded_ once ready_ is empty. Those two lists and fibers_ have no lock, so they belong to the
 * loop's thread.
 */
#include "loop/loop.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "loop/fiber.h"

namespace loop {

namespace {

// Set for the length of run(). It lets a callback outside every fiber find its loop, and Condition
// detect a wait that would block that loop.
thread_local Loop* runningLoop = nullptr;

// A loop on a thread of its own, for as long as the handles last.
struct OwnThread {
    std::shared_ptr<Loop> loop;
    std::thread thread;

    // Stops before joining, or the join would never end. The thread's function holds its own
    // reference to the loop, so after a detach the loop lasts until run() has returned.
    ~OwnThread() {
        loop->stop(0);
        if (!thread.joinable()) {
            return;
        }
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // the last handle went inside one of its callbacks
        } else {
            thread.join();
        }
    }
};

}  // namespace

std::shared_ptr<Loop> Loop::create() {
    std::shared_ptr<Loop> loop;
    try {
        loop.reset(new Loop());
        loop->ready_.reserve(16);
        loop->yielded_.reserve(16);
        loop->running_.reserve(16);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (sd_event_new(&loop->event_) < 0) {
        return nullptr;
    }
    loop->postedFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A new deferred source is enabled for one dispatch, so it is switched off until a fiber is
    // ready. On failure the destructor releases whatever was already made.
    if (loop->postedFd_ < 0 ||
        sd_event_add_io(loop->event_, &loop->postedSource_, loop->postedFd_, EPOLLIN,
                        &Loop::onPosted, loop.get()) < 0 ||
        sd_event_add_defer(loop->event_, &loop->readySource_, &Loop::onReady, loop.get()) < 0 ||
        sd_event_source_set_enabled(loop->readySource_, SD_EVENT_OFF) < 0) {
        return nullptr;
    }
    return loop;
}

Loop* Loop::current() noexcept {
    if (Fiber* fiber = Fiber::current()) {
        return &fiber->loop();
    }
    return runningLoop;
}

std::shared_ptr<Loop> Loop::acquire() {
    if (Loop* here = current()) {
        return here->shared_from_this();
    }
    std::shared_ptr<Loop> loop = create();
    if (!loop) {
        return nullptr;
    }
    try {
        auto own = std::make_shared<OwnThread>();
        own->loop = loop;
        own->thread = std::thread([loop] {
            (void)pthread_setname_np(pthread_self(), "bridge-loop");
            (void)loop->run();
        });
        // Points at the loop but owns the OwnThread: when the last copy goes, the loop is stopped
        // and its thread ended.
        return std::shared_ptr<Loop>(own, loop.get());
    } catch (const std::exception&) {
        return nullptr;
    }
}

Loop::~Loop() {
    fibers_.clear();  // fibers not ended by now never go on; their stacks go
    // The sources go before the descriptor they watch and before the event object they belong to.
    sd_event_source_disable_unref(readySource_);
    sd_event_source_disable_unref(postedSource_);
    if (postedFd_ >= 0) {
        ::close(postedFd_);
    }
    sd_event_unref(event_);
}

// False for every thread while run() is not active, because thread_ then holds the empty id. A
// stop() made before run() is therefore posted, and takes effect once the loop starts.
bool Loop::onLoopThread() const noexcept {
    return thread_.load() == std::this_thread::get_id();
}

int Loop::run() {
    Loop* outer = runningLoop;
    runningLoop = this;
    thread_.store(std::this_thread::get_id());
    const int r = sd_event_loop(event_);
    thread_.store(std::thread::id{});
    runningLoop = outer;
    return r;
}

void Loop::stop(int code) {
    if (onLoopThread()) {
        (void)sd_event_exit(event_, code);
        return;
    }
    (void)post([this, code] { (void)sd_event_exit(event_, code); });
}

bool Loop::post(std::function<void()> fn) {
    try {
        std::lock_guard lock(postedMu_);
        posted_.push_back(std::move(fn));
    } catch (const std::exception&) {
        return false;
    }
    // Written after the job is queued, so the woken loop finds it. Writes add up: three posts
    // before a turn are read as 3, and one onPosted takes all three jobs.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(postedFd_, &one, sizeof one);
    return true;
}

bool Loop::spawn(std::function<void()> fn) {
    try {
        std::unique_ptr<Fiber> fiber = Fiber::make(*this, nextFiberId_++, std::move(fn));
        if (!fiber) {
            return false;
        }
        // The first ticket is 1. Together with suspended_ it makes waitingFor() accept this
        // wake-up, so fn starts in a later dispatch and not inside spawn().
        const Wake first{fiber->id(), fiber->nextTicket()};
        fiber->suspended_ = true;  // as if waiting for its first turn
        fibers_.push_back(std::move(fiber));
        ready_.push_back(first);
    } catch (const std::bad_alloc&) {
        return false;
    }
    markReady();
    return true;
}

// Wake-ups name a fiber by id and not by pointer, so one that arrives after the fiber has ended
// finds nothing and is dropped.
void Loop::resume(std::uint64_t fiberId, std::uint64_t ticket) noexcept {
    try {
        if (onLoopThread()) {
            ready_.push_back(Wake{fiberId, ticket});
            markReady();
            return;
        }
        std::lock_guard lock(postedMu_);
        postedWakes_.push_back(Wake{fiberId, ticket});
    } catch (const std::bad_alloc&) {
        return;  // the waiter stays asleep; nothing better can be done without memory
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(postedFd_, &one, sizeof one);
}

void Loop::resumeAfterOthers(std::uint64_t fiberId, std::uint64_t ticket) noexcept {
    try {
        yielded_.push_back(Wake{fiberId, ticket});
    } catch (const std::bad_alloc&) {
        resume(fiberId, ticket);
        return;
    }
    markReady();
}

void Loop::markReady() noexcept {
    (void)sd_event_source_set_enabled(readySource_, SD_EVENT_ONESHOT);
}

Fiber* Loop::find(std::uint64_t id) const noexcept {
    for (const auto& fiber : fibers_) {
        if (fiber->id() == id) {
            return fiber.get();
        }
    }
    return nullptr;
}

int Loop::onPosted(sd_event_source*, int fd, std::uint32_t, void* userdata) noexcept {
    auto* self = static_cast<Loop*>(userdata);
    std::uint64_t count = 0;
    // Drained before the lists are taken: a post that comes in between costs at most an empty
    // turn. The other way round, its signal could be consumed while its job stayed queued.
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard lock(self->postedMu_);
        jobs.swap(self->posted_);
        try {
            self->ready_.insert(self->ready_.end(), self->postedWakes_.begin(),
                                self->postedWakes_.end());
        } catch (const std::bad_alloc&) {
        }
        self->postedWakes_.clear();
    }
    if (!self->ready_.empty()) {
        self->markReady();
    }
    // Run without postedMu_, so a job may itself call post() or stop().
    for (auto& job : jobs) {
        try {
            job();
        } catch (...) {
            // A job that cannot finish (out of memory) is its poster's loss.
        }
    }
    return 0;
}

void Loop::runReadyNow() noexcept {
    // Does nothing inside a fiber: runReady() is then already walking running_ further down, and a
    // nested call would swap that list away.
    if (Fiber::current() == nullptr && (!ready_.empty() || !yielded_.empty())) {
        runReady();
    }
}

int Loop::onReady(sd_event_source*, void* userdata) noexcept {
    static_cast<Loop*>(userdata)->runReady();
    return 0;
}

void Loop::runReady() noexcept {
    // Hand-offs between fibers go on within this one dispatch, a bounded
    // number of rounds, so that a page crosses them without a loop turn each.
    for (int round = 0; round < 16; ++round) {
        if (ready_.empty()) {
            if (yielded_.empty()) {
                break;
            }
            ready_.swap(yielded_);
        }
        // Wake-ups made while this round runs land in ready_ and leave the list being walked
        // alone. With A and B ready, a C woken by A runs in the next round, after B.
        running_.swap(ready_);
        for (const Wake& wake : running_) {
            Fiber* fiber = find(wake.fiberId);
            // Drops stale wake-ups. If a notify and a deadline both queue ticket 5, the first
            // resumes the fiber; by the second it has ended, or waits with a later ticket.
            if (!fiber || !fiber->waitingFor(wake.ticket)) {
                continue;
            }
            fiber->switchIn();
            // The stack can be unmapped here because control is back on the loop's own; a fiber
            // could not free the stack it runs on.
            if (fiber->finished()) {
                std::erase_if(fibers_, [fiber](const auto& f) { return f.get() == fiber; });
            }
        }
        running_.clear();
    }
    // Nothing left: the deferred source would only cost the loop a turn.
    const bool more = !ready_.empty() || !yielded_.empty();
    (void)sd_event_source_set_enabled(readySource_, more ? SD_EVENT_ONESHOT : SD_EVENT_OFF);
}

}  // namespace loop
