#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/result.h"

namespace program {

// A clean-up step of the current thread. It runs when the guard leaves its
// scope, or, if this thread raises a fatal stop first, as part of that stop
// (the last registered first). Belongs to the thread that made it; the
// program entry registers the loop thread's (the stick is closed first).
class CleanupGuard {
  public:
    explicit CleanupGuard(std::function<void()> step);
    ~CleanupGuard();
    CleanupGuard(const CleanupGuard&) = delete;
    CleanupGuard& operator=(const CleanupGuard&) = delete;

  private:
    friend void runThreadCleanups() noexcept;
    std::function<void()> step_;
    CleanupGuard* below_;
};

// Ends the process with status 2: runs the calling thread's clean-up steps,
// lets the log write what it holds (for at most fatalLogFlush), writes the
// error's text to standard error (if it takes it within fatalTextWithin of the
// clean-ups' end) and exits without waiting for other threads. Should the stop
// take longer than fatalStopLimit in all (a clean-up step that hangs), it exits
// with 2 all the same. Callable from any thread; a second stop waits for the first.
inline constexpr std::chrono::milliseconds fatalLogFlush{500};
inline constexpr std::chrono::milliseconds fatalTextWithin{1000};
inline constexpr std::chrono::milliseconds fatalStopLimit{2000};
[[noreturn]] void fatalStop(const common::Error& err);
// The same, with hint (unless empty) on a line of its own after the text:
// what the user can do about it. The service status gets the text alone.
[[noreturn]] void fatalStop(const common::Error& err, std::string_view hint);

// The fatal stop for an exception that reached the top of thread: its text is
// "<thread>: unexpected error: <what>"; what is null for an exception that is
// not a std::exception.
[[noreturn]] void fatalStopForException(std::string_view thread, const char* what) noexcept;

// Runs body as the top of a thread of the program's own, so that an exception
// escaping it ends in a fatal stop with its text instead of std::terminate.
template <class Body>
void runThreadBody(std::string_view thread, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& e) {
        fatalStopForException(thread, e.what());
    } catch (...) {
        fatalStopForException(thread, nullptr);
    }
}

inline void must(const common::Status& status) {
    if (!status) {
        fatalStop(status.error());
    }
}

template <class T>
T must(common::Result<T> result) {
    if (!result) {
        fatalStop(result.error());
    }
    return std::move(result).value();
}

// Ends the process with status, unless a fatal stop is under way: that one
// wins and the process exits with 2. The log first writes what it holds, for
// at most normalEndLogFlush (a reader such as tee gets the last lines).
inline constexpr std::chrono::milliseconds normalEndLogFlush{1000};
[[noreturn]] void exitProcess(int status);

}  // namespace program
