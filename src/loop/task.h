#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "loop/condition.h"

namespace loop {

// A unit of concurrent work: a fiber on the calling thread's loop, or, where
// the caller runs none (a test, a tool), a thread of its own. fn must catch
// what it throws. join() waits, as a fiber when called from one.
class Task {
  public:
    Task() = default;
    // Empty when neither a fiber nor a thread could be started.
    static Task start(std::string name, std::function<void()> fn);

    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) noexcept;
    ~Task();

    explicit operator bool() const noexcept { return done_ != nullptr; }
    void join();

  private:
    std::shared_ptr<OneShot> done_;
    std::thread thread_;
};

}  // namespace loop
