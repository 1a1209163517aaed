#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "ant/message.h"
#include "common/error.h"
#include "common/stream.h"
#include "loop/condition.h"

namespace testsupport {

// One thing the stick hands to its reader.
struct StickItem {
    enum class Kind { Bytes, Failure, Silence };
    Kind kind = Kind::Bytes;
    std::vector<std::uint8_t> bytes;
    std::optional<common::Error> error;

    static StickItem bytesOf(std::vector<std::uint8_t> bytes);
    static StickItem message(const ant::Packet& packet);
    // One read returns no bytes and this error (kind DeviceGone for an unplugged stick).
    static StickItem failure(common::Error error);
    // A stick that says nothing for a while: a read with a time limit times
    // out on it, a plain read passes over it.
    static StickItem silence();
};

// An ANT stick in memory. Reads deliver the played items in order, a byte
// item in one or more pieces; with nothing left to deliver, Read waits for
// more and ReadWithin times out at once (no real time passes). Each write is
// recorded and answered with the next scripted answer, if any. A fiber that
// waits on it gives its loop's thread back, as on a real stick.
// Thread-safe: every member.
class ScriptedStick : public common::Stream {
  public:
    ScriptedStick() = default;

    // Queued for reading now.
    void play(StickItem item);
    void play(std::initializer_list<StickItem> items);
    // The next write not yet answered gets these items queued once it is taken.
    void answerNextWrite(std::vector<StickItem> reply);
    // The next write not yet answered fails with err and takes nothing.
    void failNextWrite(common::Error err);
    // The next write not yet answered is never taken: WriteWithin times out
    // at once (no real time passes), Write waits until Close.
    void hangNextWrite();
    // Reads deliver at most n bytes each (default: as many as asked for).
    void setMaxReadSize(std::size_t n);
    // Runs inside the first Close().
    void onClose(std::function<void()> hook);

    std::vector<std::vector<std::uint8_t>> writes() const;
    std::size_t readCalls() const;
    bool closed() const;
    // True once every played item has been read; false if that takes longer than limit.
    bool waitUntilDrained(std::chrono::milliseconds limit) const;

    common::IoResult Read(std::span<std::uint8_t> buf) override;
    common::IoResult ReadWithin(std::span<std::uint8_t> buf,
                                std::chrono::milliseconds timeout) override;
    common::IoResult Write(std::span<const std::uint8_t> buf) override;
    common::IoResult WriteWithin(std::span<const std::uint8_t> buf,
                                 std::chrono::milliseconds timeout) override;
    void Close() override;

  private:
    struct Answer {
        std::optional<common::Error> failure;
        std::vector<StickItem> reply;
        bool hang = false;
    };

    common::IoResult write(std::span<const std::uint8_t> buf, bool bounded);

    common::IoResult readLocked(std::unique_lock<std::mutex>& lock, std::span<std::uint8_t> buf,
                                bool bounded);

    mutable std::mutex mu_;
    mutable loop::Condition changed_;
    std::deque<StickItem> items_;
    std::size_t offset_ = 0;  // bytes of items_.front() already delivered
    std::deque<Answer> answers_;
    std::vector<std::vector<std::uint8_t>> writes_;
    std::size_t maxReadSize_ = 0;
    std::size_t readCalls_ = 0;
    bool closed_ = false;
    std::function<void()> onClose_;
};

}  // namespace testsupport
