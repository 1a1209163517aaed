#pragma once

#include <functional>

#include "common/error.h"
#include "common/result.h"

namespace bridge {

// A clean-up step of the current thread. It runs when the guard leaves its
// scope, or, if this thread raises a fatal stop first, as part of that stop
// (the last registered first). Belongs to the thread that made it.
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
// writes the error's text to standard error and exits without waiting for
// other threads. Callable from any thread; a second stop waits for the first.
[[noreturn]] void fatalStop(const common::Error& err);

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
// wins and the process exits with 2.
[[noreturn]] void exitProcess(int status);

}  // namespace bridge
