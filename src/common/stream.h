#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"

namespace common {

// Outcome of one read or write: bytes moved and, beside them, an error.
// As with a Unix read, both may be set: count bytes arrived, then the error.
struct IoResult {
    std::size_t count = 0;
    std::optional<Error> error;
};

// A read-write byte stream, such as the ANT stick's USB transport.
// Reads come from one thread at a time; Close() ends the stream for every holder.
class Stream {
  public:
    virtual ~Stream() = default;

    // Blocks until at least one byte, an empty delivery or an error arrives.
    virtual IoResult Read(std::span<std::uint8_t> buf) = 0;
    // As Read, but gives up after timeout with an error of kind TimedOut.
    virtual IoResult ReadWithin(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) = 0;
    virtual IoResult Write(std::span<const std::uint8_t> buf) = 0;
    // As Write, but gives up after timeout with an error of kind TimedOut.
    virtual IoResult WriteWithin(std::span<const std::uint8_t> buf,
                                 std::chrono::milliseconds timeout) = 0;
    // Releases the device; idempotent. No Read or Write may be in progress.
    virtual void Close() = 0;
};

}  // namespace common
