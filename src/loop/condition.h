#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace loop {

class Fiber;

// A condition variable that both fibers and plain threads wait on: a fiber
// gives its loop's thread back while it waits, a thread blocks. Waiting on
// the loop's thread outside every fiber (inside a loop callback) is a fault
// of the program and aborts it: the wait could never end.
// Thread-safe: every member.
class Condition {
  public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    template <class Predicate>
    void wait(std::unique_lock<std::mutex>& lock, Predicate done) {
        while (!done()) {
            waitOnce(lock, std::nullopt);
        }
    }

    // False when deadline came first and done() still does not hold.
    template <class Predicate>
    bool waitUntil(std::unique_lock<std::mutex>& lock,
                   std::chrono::steady_clock::time_point deadline, Predicate done) {
        while (!done()) {
            if (!waitOnce(lock, deadline)) {
                return done();
            }
        }
        return true;
    }

    // With or without the waiters' mutex held.
    void notifyAll() noexcept;

  private:
    struct FiberWaiter {
        Fiber* fiber = nullptr;
        std::uint64_t ticket = 0;
        FiberWaiter* next = nullptr;
        FiberWaiter* prev = nullptr;
        bool linked = false;
    };

    // One wait; false when the deadline has passed.
    bool waitOnce(std::unique_lock<std::mutex>& lock, Deadline deadline);
    void unlink(FiberWaiter& waiter) noexcept;

    std::mutex fibersMu_;
    FiberWaiter* fibers_ = nullptr;  // guarded by fibersMu_
    std::condition_variable threads_;
};

// Set once, waited for by anyone: the end of a transfer, a reply, a task.
// Thread-safe. It may be destroyed as soon as a waiter has seen it set.
class OneShot {
  public:
    void set() noexcept;
    bool isSet() const;
    void wait();
    // False when deadline came first.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);

  private:
    mutable std::mutex mu_;
    Condition changed_;
    bool set_ = false;  // guarded by mu_
};

// In a fiber: lets the fibers that are ready, and those they make ready, run
// until they all wait, then goes on. Elsewhere it does nothing.
void yield() noexcept;

// Waits for d, or less once stop is requested; in a fiber it gives the
// thread back meanwhile.
void sleepFor(std::chrono::nanoseconds d, const std::stop_token& stop = {});

}  // namespace loop
