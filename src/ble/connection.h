#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble/sd_bus_handles.h"
#include "common/error.h"
#include "common/result.h"

namespace ble {

// Where a method call goes.
struct MethodTarget {
    const char* destination;
    const char* path;
    const char* interface;
    const char* member;
};

// An error reply of the remote side, or a local failure (name empty).
struct CallError {
    std::string name;
    std::string text;  // the reply's first argument when it is a string, else the name
};

// The text with which a connection reports that the bus went away.
inline constexpr const char* busLostText = "dbus: lost the connection to the system bus";

// The text of every use of a connection whose loop has ended.
inline constexpr const char* connectionClosedText = "dbus: connection closed";

// One connection to the system bus (found as sd-bus finds it, so
// DBUS_SYSTEM_BUS_ADDRESS is honoured). A thread of its own runs the event loop
// that answers incoming calls; every use of the sd-bus handle happens on that
// thread, and the other threads hand their work to it. The loop ends when the
// bus goes away or the loop fails; onEnd() tells the owner, who decides.
// Thread-safe: invoke(), call(), addMatch(), onEnd(). The destructor belongs
// to the owner.
class Connection {
  public:
    static common::Result<std::shared_ptr<Connection>> openSystemBus();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Stops and joins the loop thread, then drops the exports and the bus.
    ~Connection();

    // Runs fn on the loop thread (directly when called there) and waits for it.
    // False when fn did not run to its end: the loop had ended, or fn threw.
    bool invoke(const std::function<void(sd_bus*)>& fn);

    // Appends the arguments, sends the call and waits for its answer; the loop
    // keeps serving incoming calls meanwhile. readReply parses a method return
    // (negative errno on a malformed one). Both run on the loop thread.
    // Not from the loop thread.
    std::optional<CallError> call(const MethodTarget& target,
                                  const std::function<int(sd_bus_message*)>& appendArgs,
                                  const std::function<int(sd_bus_message*)>& readReply);

    // Adds a match rule at the bus daemon, with handler(message, userdata) run
    // on the loop thread for every message it matches, and waits until the
    // daemon has taken it. The rule stays until the connection ends. Not from
    // the loop thread.
    std::optional<CallError> addMatch(const std::string& rule,
                                      std::function<void(sd_bus_message*)> handler);

    // Keeps an exported object and its registration until the connection ends.
    // Loop thread only.
    void retain(std::shared_ptr<void> object, SlotPtr slot);

    // handler learns, once, why the loop ended for good (the bus went away,
    // or the loop failed): on the loop thread, before any waiting call hears
    // of it; at once on the calling thread when that has happened already.
    // Not called when the destructor stops the loop. A later handler
    // replaces an earlier one.
    void onEnd(std::function<void(const common::Error&)> handler);

  private:
    struct Job {
        const std::function<void(sd_bus*)>* fn;
        bool* done;
        bool* finished;
    };
    struct Export {
        std::shared_ptr<void> object;
        SlotPtr slot;  // declared last: unregisters before the object goes
    };
    // One call waiting for its answer.
    struct Waiter {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::optional<CallError> error;
        void finish(std::optional<CallError> result);
    };
    struct PendingCall;
    struct Match;

    Connection(BusPtr bus, EventPtr event, int wakeFd);
    static int onWake(sd_event_source* source, int fd, std::uint32_t revents,
                      void* userdata) noexcept;
    static int onDisconnected(sd_bus_message* message, void* userdata,
                              sd_bus_error* error) noexcept;
    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* error) noexcept;
    static int onMatch(sd_bus_message* message, void* userdata, sd_bus_error* error) noexcept;
    static int onMatchAdded(sd_bus_message* reply, void* userdata, sd_bus_error* error) noexcept;
    void runJobs();
    void runLoop() noexcept;
    void wake() const noexcept;
    // Loop thread: the loop ends for good for this reason. Tells the handler,
    // then every call still waiting.
    void end(const common::Error& why) noexcept;
    // Waits until the waiter is told, or the loop has ended for good.
    std::optional<CallError> await(const std::shared_ptr<Waiter>& waiter);

    int wakeFd_;
    EventPtr event_;
    BusPtr bus_;
    EventSourcePtr wakeSource_;
    SlotPtr disconnectedSlot_;
    std::vector<Export> exports_;               // loop thread only
    std::optional<common::Error> loopFailure_;  // loop thread only

    std::mutex mu_;
    std::condition_variable jobDone_;
    std::deque<Job> jobs_;                                  // guarded by mu_
    bool stopping_ = false;                                 // guarded by mu_
    bool ended_ = false;                                    // guarded by mu_
    std::optional<common::Error> endReason_;                // guarded by mu_
    std::function<void(const common::Error&)> endHandler_;  // guarded by mu_
    std::vector<std::weak_ptr<Waiter>> waiters_;            // guarded by mu_

    std::atomic<std::thread::id> loopThread_{};  // set by the loop thread itself
    std::thread loop_;
};

// A negative errno as text.
std::string errnoText(int negativeErrno);

}  // namespace ble
