#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ant/message.h"

// Cuts a byte stream from the stick into ANT messages, bytes in and verdicts
// out. No I/O, no log, no allocation: it holds at most one longest message.
// Error policy: bad bytes are verdicts, never failures. One reader at a time.
namespace ant {

// One verdict on the bytes at the front of the framer.
struct Frame {
    enum class Kind {
        Message,      // a whole message whose checksum holds; scanning goes on after it
        BadChecksum,  // a whole message whose checksum fails; scanning goes on after its sync byte
        NotSync,      // one byte where a sync byte should be; it is dropped
    };
    Kind kind = Kind::Message;
    // The message, or the one byte; valid until the next feed().
    std::span<const std::uint8_t> bytes;
};

// Scanning resumes one byte after a sync byte whose message fails its
// checksum: a stray 0xA4 then costs only itself, and the messages inside the
// bytes its length claimed are still found. Only a message that checks out
// moves the scan past more than one byte, so none comes out twice, and a
// good message is lost only inside one that began before it and checks out
// by chance.
class Framer {
  public:
    // A sync byte's message may claim up to this many bytes, all of which
    // stay held until it is judged.
    static constexpr std::size_t capacity = Packet::maxSize;

    // Takes bytes up to room(); returns how many. Those left over are fed
    // again once next() has given its verdicts, which always frees room.
    std::size_t feed(std::span<const std::uint8_t> bytes) noexcept;
    // The next verdict, or nothing while the bytes held cannot decide it
    // (a message not yet whole waits for more).
    std::optional<Frame> next() noexcept;

    // How many more bytes next() needs; 0 when it has a verdict to give.
    std::size_t wanted() const noexcept;
    std::size_t held() const noexcept { return end_ - begin_; }
    std::size_t room() const noexcept { return capacity - held(); }

    // Gives up on the message begun at the front, as when the stream failed
    // inside it: its sync byte is dropped and the bytes after it are scanned
    // again. Nothing happens unless the front is a message not yet whole.
    void abandon() noexcept;

  private:
    std::array<std::uint8_t, capacity> buf_{};
    std::size_t begin_ = 0;  // the byte being judged
    std::size_t end_ = 0;
};

}  // namespace ant
