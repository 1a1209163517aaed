#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/result.h"
#include "dbus/handles.h"

// The program's D-Bus plumbing: one connection to the system bus, a source
// on the program's event loop. Error policy: what cannot even be sent is
// returned at once; every answer, and the end of the bus, reaches a callback
// on the loop. Nothing here logs, throws or ends the process.
namespace dbus {

// Where a method call goes.
struct MethodTarget {
    const char* destination;
    const char* path;
    const char* interface;
    const char* member;
};

// An error reply of the remote side, or one of the connection's own (name empty).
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
// DBUS_SYSTEM_BUS_ADDRESS is honoured), attached to the loop it is opened on:
// the loop answers incoming calls, delivers replies and signals, and times
// out calls. The connection ends when the bus goes away; onEnd() tells the
// owner, who decides. Loop thread only.
class Connection {
  public:
    // Runs once with a method return (error null) or an error reply.
    using Reply = std::function<void(sd_bus_message* reply, const CallError* error)>;
    using Handler = std::function<void(sd_bus_message* message)>;

    static common::Result<std::unique_ptr<Connection>> openSystemBus(sd_event* loop);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Lets the bus go: no reply, handler or end is told after it.
    ~Connection();

    sd_bus* bus() const noexcept { return bus_.get(); }
    // The bus went away for good.
    bool ended() const noexcept { return endReason_.has_value(); }

    // Appends the arguments and sends the call; reply runs on a later turn of
    // the loop, once, unless the returned slot is dropped first. When the bus
    // goes while the call waits, the owner hears of the end first and the
    // reply gets busLostText. A call that cannot be sent (the connection has
    // ended, the arguments do not fit) is the error returned; its reply never
    // runs. timeout 0 is sd-bus's own (25 s, or SYSTEMD_BUS_TIMEOUT).
    common::Result<SlotPtr> call(const MethodTarget& target,
                                 const std::function<int(sd_bus_message*)>& appendArgs, Reply reply,
                                 std::chrono::microseconds timeout = std::chrono::microseconds{0});

    // Adds a match rule at the bus daemon without waiting for it: handler runs
    // for every message that matches from here on, and refused (if any) once
    // should the daemon refuse the rule. Dropping the slot removes both.
    common::Result<SlotPtr> addMatch(const std::string& rule, Handler handler,
                                     std::function<void(const CallError&)> refused = {});

    // handler learns, once, that the bus went away (busLostText): before any
    // reply hears of it; at once when that has happened already. A later
    // handler replaces an earlier one.
    void onEnd(std::function<void(const common::Error&)> handler);

  private:
    struct CallState;
    struct MatchState;

    explicit Connection(BusPtr bus) : bus_(std::move(bus)) {}
    common::Status attach(sd_event* loop);
    static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* error) noexcept;
    static int onMatch(sd_bus_message* message, void* userdata, sd_bus_error* error) noexcept;
    static int onMatchAdded(sd_bus_message* reply, void* userdata, sd_bus_error* error) noexcept;
    static int onDisconnected(sd_bus_message* message, void* userdata,
                              sd_bus_error* error) noexcept;
    // The connection ends for good for this reason; the handler hears it once.
    void end(const common::Error& why) noexcept;

    BusPtr bus_;
    SlotPtr disconnectedSlot_;
    std::optional<common::Error> endReason_;
    std::function<void(const common::Error&)> endHandler_;
};

// A negative errno as text.
std::string errnoText(int negativeErrno);

}  // namespace dbus
