/*
 * Plays a scripted device behind the stream interface. Items from play() and from write answers
 * share one queue, items_, which both read methods consume through readLocked. Both write methods
 * go through write(), which records the bytes and takes at most one entry from answers_; a reply
 * there becomes readable input. The mutex mu_ guards this state, and changed_ wakes waiters when
 * items arrive or the stick closes.
 */
#include "support/scripted_stick.h"

#include <algorithm>
#include <cstring>

namespace testsupport {

StickItem StickItem::bytesOf(std::vector<std::uint8_t> bytes) {
    return StickItem{Kind::Bytes, std::move(bytes), std::nullopt};
}

StickItem StickItem::message(const ant::Packet& packet) {
    return bytesOf({packet.bytes().begin(), packet.bytes().end()});
}

StickItem StickItem::failure(common::Error error) {
    return StickItem{Kind::Failure, {}, std::move(error)};
}

StickItem StickItem::silence() {
    return StickItem{Kind::Silence, {}, std::nullopt};
}

void ScriptedStick::play(StickItem item) {
    {
        std::lock_guard lock(mu_);
        items_.push_back(std::move(item));
    }
    changed_.notifyAll();
}

void ScriptedStick::play(std::initializer_list<StickItem> items) {
    {
        std::lock_guard lock(mu_);
        items_.insert(items_.end(), items.begin(), items.end());
    }
    changed_.notifyAll();
}

// Replies, failures and hangs share one queue, and each write takes one entry from its front: a
// reply scripted before a failure answers the first write, and the second write fails.
void ScriptedStick::answerNextWrite(std::vector<StickItem> reply) {
    std::lock_guard lock(mu_);
    answers_.push_back(Answer{std::nullopt, std::move(reply)});
}

void ScriptedStick::failNextWrite(common::Error err) {
    std::lock_guard lock(mu_);
    answers_.push_back(Answer{std::move(err), {}});
}

void ScriptedStick::hangNextWrite() {
    std::lock_guard lock(mu_);
    answers_.push_back(Answer{std::nullopt, {}, true});
}

void ScriptedStick::setMaxReadSize(std::size_t n) {
    std::lock_guard lock(mu_);
    maxReadSize_ = n;
}

void ScriptedStick::onClose(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    onClose_ = std::move(hook);
}

std::vector<std::vector<std::uint8_t>> ScriptedStick::writes() const {
    std::lock_guard lock(mu_);
    return writes_;
}

std::size_t ScriptedStick::readCalls() const {
    std::lock_guard lock(mu_);
    return readCalls_;
}

bool ScriptedStick::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

bool ScriptedStick::waitUntilDrained(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return changed_.waitUntil(lock, std::chrono::steady_clock::now() + limit,
                              [&] { return items_.empty(); });
}

// The caller holds lock on mu_; only the wait for new items gives it up meanwhile. With bounded
// set nothing waits, so an empty queue is a timeout at once.
common::IoResult ScriptedStick::readLocked(std::unique_lock<std::mutex>& lock,
                                           std::span<std::uint8_t> buf, bool bounded) {
    ++readCalls_;
    for (;;) {
        // Checked before the queue, so items still unread when the stick closes are no longer
        // delivered.
        if (closed_) {
            return {0, common::Error("stick closed", common::Error::Kind::EndOfStream)};
        }
        if (items_.empty()) {
            if (bounded) {
                return {0, common::Error("timed out", common::Error::Kind::TimedOut)};
            }
            changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
            continue;
        }
        StickItem& front = items_.front();
        common::IoResult result;
        switch (front.kind) {
            case StickItem::Kind::Silence:
                items_.pop_front();
                if (bounded) {
                    result.error = common::Error("timed out", common::Error::Kind::TimedOut);
                    break;
                }
                continue;
            case StickItem::Kind::Failure:
                // Copied before pop_front, which destroys the item that front refers to.
                result.error = front.error;
                items_.pop_front();
                break;
            case StickItem::Kind::Bytes: {
                // A 5-byte item read into a 4-byte buffer with maxReadSize_ 2 comes out as 2, 2
                // and 1 bytes; offset_ goes 2, 4, 5, and at 5 the item is dropped and offset_
                // starts over.
                std::size_t n = std::min(buf.size(), front.bytes.size() - offset_);
                if (maxReadSize_ > 0) {
                    n = std::min(n, maxReadSize_);
                }
                // An empty span or vector may have a null data pointer, which memcpy must not get
                // even for zero bytes.
                if (n > 0) {
                    std::memcpy(buf.data(), front.bytes.data() + offset_, n);
                }
                offset_ += n;
                result.count = n;
                if (offset_ == front.bytes.size()) {
                    items_.pop_front();
                    offset_ = 0;
                }
                break;
            }
        }
        changed_.notifyAll();
        return result;
    }
}

common::IoResult ScriptedStick::Read(std::span<std::uint8_t> buf) {
    std::unique_lock lock(mu_);
    return readLocked(lock, buf, false);
}

common::IoResult ScriptedStick::ReadWithin(std::span<std::uint8_t> buf, std::chrono::milliseconds) {
    std::unique_lock lock(mu_);
    return readLocked(lock, buf, true);
}

common::IoResult ScriptedStick::Write(std::span<const std::uint8_t> buf) {
    return write(buf, false);
}

common::IoResult ScriptedStick::WriteWithin(std::span<const std::uint8_t> buf,
                                            std::chrono::milliseconds) {
    return write(buf, true);
}

common::IoResult ScriptedStick::write(std::span<const std::uint8_t> buf, bool bounded) {
    {
        std::unique_lock lock(mu_);
        // Recorded before the answer is looked at, so writes() also shows writes that failed or
        // hung.
        writes_.emplace_back(buf.begin(), buf.end());
        if (answers_.empty()) {
            return {buf.size(), std::nullopt};
        }
        // Taken off the queue before any waiting, so another write made during a hang gets the
        // next answer and not this one.
        Answer answer = std::move(answers_.front());
        answers_.pop_front();
        if (answer.failure) {
            return {0, answer.failure};
        }
        if (answer.hang) {
            if (bounded) {
                return {0, common::Error("timed out", common::Error::Kind::TimedOut)};
            }
            changed_.wait(lock, [&] { return closed_; });
            return {0, common::Error("stick closed", common::Error::Kind::EndOfStream)};
        }
        for (StickItem& item : answer.reply) {
            items_.push_back(std::move(item));
        }
    }
    // Wakes a reader waiting for the reply just queued; the lock is already released, so it can go
    // on at once.
    changed_.notifyAll();
    return {buf.size(), std::nullopt};
}

void ScriptedStick::Close() {
    std::function<void()> hook;
    {
        std::lock_guard lock(mu_);
        if (closed_) {
            return;
        }
        closed_ = true;
        // The hook is moved out and run after the lock is released, because it may call the
        // stick's own methods, which lock mu_ again.
        hook = std::move(onClose_);
    }
    changed_.notifyAll();
    if (hook) {
        hook();
    }
}

}  // namespace testsupport
