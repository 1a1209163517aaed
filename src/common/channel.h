#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "loop/condition.h"

namespace common {

// A bounded, closable queue between units of work: fibers on one loop or
// threads. The ring is allocated once, so passing a value costs no
// allocation of the channel's own. A fiber that waits gives its loop's
// thread back meanwhile. Thread-safe: every member.
template <class T>
class Channel {
  public:
    enum class Offer { Sent, Full, Closed };

    explicit Channel(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Waits while the channel is full. False when it is (or becomes) closed;
    // the value is then dropped.
    bool send(T value) {
        std::unique_lock lock(mu_);
        notFull_.wait(lock, [&] { return closed_ || count_ < slots_.size(); });
        if (closed_) {
            return false;
        }
        push(std::move(value));
        lock.unlock();
        notEmpty_.notifyAll();
        return true;
    }

    // Never waits.
    Offer trySend(T value) {
        std::unique_lock lock(mu_);
        if (closed_) {
            return Offer::Closed;
        }
        if (count_ == slots_.size()) {
            return Offer::Full;
        }
        push(std::move(value));
        lock.unlock();
        notEmpty_.notifyAll();
        return Offer::Sent;
    }

    // Waits for a value; nullopt once the channel is closed and drained.
    std::optional<T> receive() {
        std::unique_lock lock(mu_);
        notEmpty_.wait(lock, [&] { return closed_ || count_ > 0; });
        if (count_ == 0) {
            return std::nullopt;
        }
        std::optional<T> value = pop();
        lock.unlock();
        notFull_.notifyAll();
        return value;
    }

    enum class Receipt { Value, Closed, Interrupted };

    // As receive(), but gives up waiting as soon as interrupted() holds; it is
    // tested first, under the channel's lock. Whoever makes it hold calls
    // wakeReceivers() afterwards, so that no wake-up is lost.
    template <class Interrupted>
    Receipt receiveUnless(std::optional<T>& out, Interrupted interrupted) {
        std::unique_lock lock(mu_);
        notEmpty_.wait(lock, [&] { return interrupted() || closed_ || count_ > 0; });
        if (interrupted()) {
            return Receipt::Interrupted;
        }
        if (count_ == 0) {
            return Receipt::Closed;
        }
        out = pop();
        lock.unlock();
        notFull_.notifyAll();
        return Receipt::Value;
    }

    void wakeReceivers() {
        {
            std::lock_guard lock(mu_);  // orders the wake-up after the waiter's test
        }
        notEmpty_.notifyAll();
    }

    // Values already queued stay receivable; further sends fail. Idempotent.
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        notEmpty_.notifyAll();
        notFull_.notifyAll();
    }

    std::size_t size() const {
        std::lock_guard lock(mu_);
        return count_;
    }
    std::size_t capacity() const noexcept { return slots_.size(); }

  private:
    void push(T&& value) {
        slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
        ++count_;
    }

    // The oldest value; the channel must hold one.
    std::optional<T> pop() {
        std::optional<T> value = std::move(slots_[head_]);
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return value;
    }

    mutable std::mutex mu_;
    loop::Condition notEmpty_;
    loop::Condition notFull_;
    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool closed_ = false;
};

}  // namespace common
