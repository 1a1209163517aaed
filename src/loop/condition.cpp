/*
 * Lets fibers and plain threads wait on the same condition. A fiber links a record on its own
 * stack into fibers_ and suspends; a thread sleeps in threads_; notifyAll wakes both groups. A
 * wake-up carries no state, so waiters check their predicate again under their own mutex. OneShot
 * and sleepFor are built on this, while yield suspends the fiber directly.
 */
#include "loop/condition.h"

#include <cstdio>
#include <cstdlib>

#include "loop/fiber.h"
#include "loop/loop.h"

namespace loop {

bool Condition::waitOnce(std::unique_lock<std::mutex>& lock, Deadline deadline) {
    Fiber* fiber = Fiber::current();
    if (!fiber) {
        if (Loop::current()) {
            std::fputs("loop: a blocking wait inside a loop callback\n", stderr);
            std::abort();
        }
        if (!deadline) {
            threads_.wait(lock);
            return true;
        }
        return threads_.wait_until(lock, *deadline) == std::cv_status::no_timeout;
    }
    FiberWaiter waiter;
    waiter.fiber = fiber;
    // Drawn before the record is linked, since a notifier may read it from then on. The loop
    // ignores wake-ups that carry an older ticket.
    waiter.ticket = fiber->nextTicket();
    {
        std::lock_guard guard(fibersMu_);
        waiter.next = fibers_;
        if (fibers_) {
            fibers_->prev = &waiter;
        }
        fibers_ = &waiter;
        waiter.linked = true;
    }
    lock.unlock();
    // A wake-up posted meanwhile is run by the loop only after this suspends.
    const bool woken = fiber->suspend(deadline);
    lock.lock();
    {
        // After a deadline the record may still be linked. It lives on this stack, so left in the
        // list it would dangle once this returns.
        std::lock_guard guard(fibersMu_);
        if (waiter.linked) {
            unlink(waiter);
        }
    }
    return woken;
}

void Condition::unlink(FiberWaiter& waiter) noexcept {
    if (waiter.prev) {
        waiter.prev->next = waiter.next;
    } else {
        fibers_ = waiter.next;
    }
    if (waiter.next) {
        waiter.next->prev = waiter.prev;
    }
    waiter.next = waiter.prev = nullptr;
    waiter.linked = false;
}

void Condition::notifyAll() noexcept {
    {
        // Held across resume() as well: a fiber woken by its deadline must take this lock before
        // its record goes away, so waiter stays valid here.
        std::lock_guard guard(fibersMu_);
        while (fibers_) {
            FiberWaiter& waiter = *fibers_;
            unlink(waiter);
            waiter.fiber->loop().resume(waiter.fiber->id(), waiter.ticket);
        }
    }
    threads_.notify_all();
}

void OneShot::set() noexcept {
    std::lock_guard lock(mu_);
    set_ = true;
    // Under the lock: a waiter may free this the moment it sees set_.
    changed_.notifyAll();
}

bool OneShot::isSet() const {
    std::lock_guard lock(mu_);
    return set_;
}

void OneShot::wait() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return set_; });
}

bool OneShot::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return changed_.waitUntil(lock, deadline, [this] { return set_; });
}

void yield() noexcept {
    if (Fiber* fiber = Fiber::current()) {
        fiber->loop().resumeAfterOthers(fiber->id(), fiber->nextTicket());
        (void)fiber->suspend();
    }
}

void sleepFor(std::chrono::nanoseconds d, const std::stop_token& stop) {
    std::mutex mu;
    Condition wake;
    bool stopped = false;
    std::stop_callback onStop(stop, [&] {
        std::lock_guard lock(mu);
        stopped = true;
        wake.notifyAll();
    });
    // Locked only after onStop exists: with stop already requested, the callback runs inside that
    // constructor and takes mu itself. Being declared later, the lock is also released before
    // onStop's destructor, which waits for a callback still running.
    std::unique_lock lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + d;
    (void)wake.waitUntil(lock, deadline, [&] { return stopped; });
}

}  // namespace loop
