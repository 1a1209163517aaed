#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ble/sd_bus_handles.h"
#include "common/error.h"
#include "common/result.h"
#include "loop/condition.h"
#include "loop/loop.h"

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
    // The reply's first argument when it is a string, else the name; what
    // cannot be printed in it escaped (common::escapeUnprintable), since it
    // comes from another program and goes into error texts and the log.
    std::string text;
};

// The text with which a connection reports that the bus went away.
inline constexpr const char* busLostText = "dbus: lost the connection to the system bus";

// The text of every use of a connection that has ended.
inline constexpr const char* connectionClosedText = "dbus: connection closed";

// One connection to the system bus (found as sd-bus finds it, so
// DBUS_SYSTEM_BUS_ADDRESS is honoured), attached to the event loop of the
// code that opens it (loop::Loop::acquire()): the loop answers incoming
// calls, every use of the sd-bus handle happens on its thread, and other
// threads hand their work to it. The connection ends when the bus goes away
// or the loop ends; onEnd() tells the owner, who decides.
// Thread-safe: invoke(), call(), addMatch(), onEnd(). The destructor belongs
// to the owner.
class Connection {
  public:
    static common::Result<std::shared_ptr<Connection>> openSystemBus();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Drops the exports and the bus, on the loop's thread while the loop runs.
    ~Connection();

    // Runs fn(bus) on the loop's thread and waits for it: directly when called
    // there (a fiber or a loop callback), else handed over. False when fn did
    // not run to its end: the connection had ended, or fn threw.
    template <class Fn>
    bool invoke(Fn&& fn) {
        if (loop_->onLoopThread()) {
            if (closed_.load(std::memory_order_acquire)) {
                return false;
            }
            try {
                fn(bus_.get());
            } catch (...) {
                return false;
            }
            return true;
        }
        using Callable = std::remove_reference_t<Fn>;
        return invokeElsewhere(const_cast<void*>(static_cast<const void*>(&fn)),
                               [](void* f, sd_bus* bus) { (*static_cast<Callable*>(f))(bus); });
    }

    // Appends the arguments, sends the call and waits for its answer: a fiber
    // gives the loop back meanwhile (on the connection's loop, incoming calls
    // are served while it waits), a plain thread blocks. readReply parses a
    // method return (negative errno on a malformed one). Both run on the
    // loop's thread. Not from a loop callback.
    std::optional<CallError> call(const MethodTarget& target,
                                  const std::function<int(sd_bus_message*)>& appendArgs,
                                  const std::function<int(sd_bus_message*)>& readReply);

    // Adds a match rule at the bus daemon, with handler(message) run on the
    // loop's thread for every message it matches, and waits as call() does
    // until the daemon has taken it. The rule stays until the connection
    // ends. Not from a loop callback.
    std::optional<CallError> addMatch(const std::string& rule,
                                      std::function<void(sd_bus_message*)> handler);

    // Keeps an exported object and its registration until the connection ends.
    // Loop thread only.
    void retain(std::shared_ptr<void> object, SlotPtr slot);

    // handler learns, once, why the connection ended for good (the bus went
    // away, or its loop ended): on the loop's thread, before any waiting call
    // hears of it; at once on the calling thread when that has happened
    // already. Not called for the destructor's end. A later handler replaces
    // an earlier one.
    void onEnd(std::function<void(const common::Error&)> handler);

  private:
    struct Job;
    struct Teardown;
    struct Export {
        std::shared_ptr<void> object;
        SlotPtr slot;  // declared last: unregisters before the object goes
    };
    // One call waiting for its answer; told once.
    struct Waiter {
        loop::OneShot done;
        std::atomic<bool> told{false};
        std::optional<CallError> error;  // read once done is set
        void finish(std::optional<CallError> result) noexcept;
    };
    struct PendingCall;
    struct Match;

    Connection(BusPtr bus, std::shared_ptr<loop::Loop> loop);
    // Hooks the bus and the end of the loop onto the loop, on its thread.
    common::Status attachOnLoop();
    common::Status attach();  // loop thread
    bool invokeElsewhere(void* fn, void (*run)(void*, sd_bus*));
    void runJob(Job& job) noexcept;
    static int onLoopExit(sd_event_source* source, void* userdata) noexcept;
    static int onDisconnected(sd_bus_message* message, void* userdata,
                              sd_bus_error* error) noexcept;
    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* error) noexcept;
    static int onMatch(sd_bus_message* message, void* userdata, sd_bus_error* error) noexcept;
    static int onMatchAdded(sd_bus_message* reply, void* userdata, sd_bus_error* error) noexcept;
    // Loop thread: the connection ends for good for this reason. Tells the
    // handler, then every call still waiting.
    void end(const common::Error& why) noexcept;
    // Loop thread (or any once the loop has let the bus go): tells the
    // handed-over work that it will not run. mu_ held.
    void abandonJobs() noexcept;
    // Loop thread, or any once the loop has let the bus go.
    void tearDown() noexcept;
    // Waits until the waiter is told, or the connection has ended for good.
    std::optional<CallError> await(const std::shared_ptr<Waiter>& waiter);

    std::shared_ptr<loop::Loop> loop_;  // declared first: outlives the bus on it
    BusPtr bus_;
    EventSourcePtr exitSource_;
    SlotPtr disconnectedSlot_;
    std::vector<Export> exports_;  // loop thread only
    std::atomic<bool> closed_{false};

    std::mutex mu_;
    bool stopping_ = false;                                 // guarded by mu_
    bool detached_ = false;                                 // guarded by mu_: the loop let go
    std::optional<common::Error> endReason_;                // guarded by mu_
    std::function<void(const common::Error&)> endHandler_;  // guarded by mu_
    std::vector<std::weak_ptr<Waiter>> waiters_;            // guarded by mu_
    std::vector<std::shared_ptr<Job>> jobs_;                // guarded by mu_
    std::shared_ptr<Teardown> teardown_;                    // guarded by mu_
};

// A negative errno as text.
std::string errnoText(int negativeErrno);

}  // namespace ble
