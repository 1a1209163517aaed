#pragma once

#include <systemd/sd-event.h>
#include <ucontext.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace loop {

class Loop;

// A stackful coroutine on a loop: its code runs on a stack of its own and
// gives the thread back to the loop while it waits. Made and run by Loop.
class Fiber {
  public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // The fiber the calling code runs on; nullptr outside every fiber.
    static Fiber* current() noexcept;

    Loop& loop() const noexcept { return *loop_; }
    std::uint64_t id() const noexcept { return id_; }

    // One pointer of the program's own that goes with the fiber, as a
    // thread_local goes with a thread (such as its chain of clean-up steps).
    void* local() const noexcept { return local_; }
    void setLocal(void* value) noexcept { local_ = value; }

    // The ticket of the next suspend(): a wake-up for it is Loop::resume(id(), ticket).
    std::uint64_t nextTicket() noexcept { return ++ticket_; }
    // Gives the thread back to the loop until resumed with the current ticket,
    // or until deadline. False when the deadline ended it. Fiber's own code only.
    bool suspend(Deadline deadline = std::nullopt) noexcept;

  private:
    friend class Loop;

    static std::unique_ptr<Fiber> make(Loop& loop, std::uint64_t id, std::function<void()> fn);
    Fiber(Loop& loop, std::uint64_t id, std::function<void()> fn);
    static void start() noexcept;
    static int onDeadline(sd_event_source*, std::uint64_t, void* userdata) noexcept;
    // From the loop: runs the fiber until it suspends or ends.
    void switchIn() noexcept;
    void switchOut() noexcept;
    bool finished() const noexcept { return finished_; }
    bool waitingFor(std::uint64_t ticket) const noexcept { return suspended_ && ticket == ticket_; }

    Loop* loop_;
    std::uint64_t id_;
    std::function<void()> fn_;
    void* local_ = nullptr;
    void* stack_ = nullptr;  // the mapping, guard page included
    std::size_t mapped_ = 0;
    ucontext_t context_{};
    ucontext_t* caller_ = nullptr;
    std::uint64_t ticket_ = 0;
    bool suspended_ = false;
    bool timedOut_ = false;
    bool finished_ = false;
    void* sanitizerFiber_ = nullptr;   // the thread sanitizer's record of it
    void* callerSanitizer_ = nullptr;  // and of the context that switched in
};

}  // namespace loop
