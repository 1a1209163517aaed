#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace common {

// An error value returned beside a result. Copies share one state, so a
// well-known error (such as the ANT checksum error) is recognised by identity.
class Error {
  public:
    // What a caller may need to tell apart without parsing the text.
    enum class Kind {
        Other,
        EndOfStream,  // the stream ended before the bytes asked for
        TimedOut,     // a read with a deadline saw nothing in time
        DeviceGone,   // the device behind a stream has disappeared
        NotFound,     // what was looked for is not there
        Busy,         // held by another driver or program
        NoAccess,     // not permitted to this user
    };

    explicit Error(std::string text, Kind kind = Kind::Other);

    const std::string& text() const noexcept { return state_->text; }
    Kind kind() const noexcept { return state_->kind; }

    // "outer: inner"; the kind of the inner error is kept.
    Error wrap(std::string_view outer) const;

    // True when both are copies of the same error value.
    bool is(const Error& other) const noexcept { return state_ == other.state_; }

  private:
    struct State {
        std::string text;
        Kind kind;
    };
    std::shared_ptr<const State> state_;
};

}  // namespace common
