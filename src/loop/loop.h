#pragma once

#include <systemd/sd-event.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The event loop that the program's work shares: one sd-event loop on one
// thread, with the units of work as fibers on it that wait without holding
// the thread. Nothing here logs or throws across its interface.
namespace loop {

class Fiber;

// One sd-event loop and the fibers it runs.
// Thread-safe: post(), stop(), onLoopThread(), current(), acquire(). The rest
// belongs to the loop's thread.
class Loop : public std::enable_shared_from_this<Loop> {
  public:
    // A loop for the calling thread to run; nullptr when sd-event cannot make one.
    static std::shared_ptr<Loop> create();
    // The loop the calling thread runs (inside run(), or a fiber of it); nullptr elsewhere.
    static Loop* current() noexcept;
    // The calling thread's loop; where there is none, a new loop running on a
    // thread of its own for as long as anyone holds it. nullptr when it cannot
    // be made.
    static std::shared_ptr<Loop> acquire();

    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    ~Loop();

    sd_event* event() const noexcept { return event_; }
    bool onLoopThread() const noexcept;

    // Runs the loop on the calling thread until stop(). The code given to
    // stop(), or a negative errno when the loop failed.
    int run();
    // Ends run() once the current dispatch is over. Any thread.
    void stop(int code = 0);

    // Runs fn on the loop's thread after the current dispatch. Any thread.
    // False when it cannot be queued (out of memory, or the loop is gone).
    bool post(std::function<void()> fn);

    // Starts fn as a fiber on this loop; it first runs on a later turn. fn
    // must catch what it throws. False when no stack could be had for it.
    // Loop thread, or any thread before run().
    bool spawn(std::function<void()> fn);

    // Runs the fibers that are ready now instead of on the loop's next turn:
    // for a source of the caller's own whose work wakes fibers (a transfer
    // done), so that they go on in the same turn. Loop callbacks only, not
    // from inside another library's dispatch nor from a fiber.
    void runReadyNow() noexcept;

    // As resume(), but behind every fiber that is ready meanwhile and the ones
    // they make ready: the fiber goes on once they all wait. Loop thread only.
    void resumeAfterOthers(std::uint64_t fiberId, std::uint64_t ticket) noexcept;

    // Makes fiber id ready to go on from the wait with this ticket. Stale
    // requests (the fiber is gone, or waits on something else by now) are
    // passed over. Any thread.
    void resume(std::uint64_t fiberId, std::uint64_t ticket) noexcept;

  private:
    struct Wake {
        std::uint64_t fiberId;
        std::uint64_t ticket;
    };
    friend class Fiber;

    Loop() = default;
    static int onPosted(sd_event_source*, int fd, std::uint32_t, void* userdata) noexcept;
    static int onReady(sd_event_source*, void* userdata) noexcept;
    void runReady() noexcept;
    void markReady() noexcept;
    Fiber* find(std::uint64_t id) const noexcept;

    sd_event* event_ = nullptr;
    sd_event_source* readySource_ = nullptr;   // deferred: fibers are ready to go on
    sd_event_source* postedSource_ = nullptr;  // eventfd: work or wakes from other threads
    int postedFd_ = -1;
    std::atomic<std::thread::id> thread_{};

    // Loop thread only.
    std::vector<Wake> ready_;
    std::vector<Wake> yielded_;  // go on once ready_ is empty
    std::vector<Wake> running_;
    std::vector<std::unique_ptr<Fiber>> fibers_;
    std::uint64_t nextFiberId_ = 1;

    std::mutex postedMu_;
    std::vector<std::function<void()>> posted_;  // guarded by postedMu_
    std::vector<Wake> postedWakes_;              // guarded by postedMu_
};

}  // namespace loop
