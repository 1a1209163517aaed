#include "dbus/connection.h"

#include <cstring>
#include <system_error>

#include "common/quote.h"

namespace dbus {

// What a call's slot carries; the slot frees it when it goes.
struct Connection::CallState {
    Connection* conn;
    Reply reply;
};

// What a match's slot carries; the slot frees it when it goes.
struct Connection::MatchState {
    Connection* conn;
    Handler handler;
    std::function<void(const CallError&)> refused;
};

namespace {

constexpr const char* localSender = "org.freedesktop.DBus.Local";

// An error reply as a CallError; nullopt for a method return.
std::optional<CallError> replyError(sd_bus_message* reply) {
    const sd_bus_error* err = sd_bus_message_get_error(reply);
    if (!err) {
        return std::nullopt;
    }
    std::string name = err->name ? err->name : "";
    std::string text = common::escapeUnprintable(err->message ? err->message : name);
    return CallError{std::move(name), std::move(text)};
}

// When the bus goes away sd-bus fails every call still waiting, with the bus
// no longer open, and only then reports the disconnection.
bool busGone(sd_bus_message* reply) {
    sd_bus* bus = sd_bus_message_get_bus(reply);
    return bus && sd_bus_is_open(bus) <= 0;
}

template <class State>
void freeState(void* userdata) noexcept {
    delete static_cast<State*>(userdata);
}

}  // namespace

std::string errnoText(int negativeErrno) {
    return std::generic_category().message(-negativeErrno);
}

common::Result<std::unique_ptr<Connection>> Connection::openSystemBus(sd_event* loop) {
    sd_bus* rawBus = nullptr;
    if (int r = sd_bus_open_system(&rawBus); r < 0) {
        return common::Error("dbus: connect to system bus: " + errnoText(r));
    }
    std::unique_ptr<Connection> conn(new Connection(BusPtr(rawBus)));
    if (common::Status attached = conn->attach(loop); !attached) {
        return attached.error();
    }
    return conn;
}

common::Status Connection::attach(sd_event* loop) {
    if (int r = sd_bus_attach_event(bus_.get(), loop, SD_EVENT_PRIORITY_NORMAL); r < 0) {
        return common::Error("dbus: attach event loop: " + errnoText(r));
    }
    // A local match: sd-bus raises this signal itself, after failing the
    // calls still waiting, when the bus goes away.
    sd_bus_slot* rawSlot = nullptr;
    int r = sd_bus_match_signal(bus_.get(), &rawSlot, nullptr, "/org/freedesktop/DBus/Local",
                                localSender, "Disconnected", &Connection::onDisconnected, this);
    if (r < 0) {
        return common::Error("dbus: watch the connection: " + errnoText(r));
    }
    disconnectedSlot_.reset(rawSlot);
    return {};
}

Connection::~Connection() {
    disconnectedSlot_.reset();
    sd_bus_detach_event(bus_.get());
    // Closed here, so that a slot still held elsewhere (which keeps the bus
    // object) never runs its callback.
    bus_.reset();
}

void Connection::end(const common::Error& why) noexcept {
    if (endReason_) {
        return;
    }
    try {
        endReason_ = why;
        // A copy: the handler may replace itself.
        if (std::function<void(const common::Error&)> handler = endHandler_) {
            handler(why);
        }
    } catch (...) {
        // The handler's own failure (out of memory); the end stands.
    }
}

void Connection::onEnd(std::function<void(const common::Error&)> handler) {
    if (endReason_) {
        handler(*endReason_);
        return;
    }
    endHandler_ = std::move(handler);
}

int Connection::onDisconnected(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept {
    // sd-bus gives the signal it raises itself this sender, which no message
    // from the bus can carry: the daemon sets every sender.
    const char* sender = sd_bus_message_get_sender(message);
    if (!sender || std::strcmp(sender, localSender) != 0) {
        return 0;
    }
    try {
        static_cast<Connection*>(userdata)->end(common::Error(busLostText));
    } catch (...) {
        // No text could be made (out of memory); the waiting calls have failed already.
    }
    return 0;
}

int Connection::onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) noexcept {
    auto* state = static_cast<CallState*>(userdata);
    try {
        if (busGone(reply)) {
            state->conn->end(common::Error(busLostText));
            const CallError lost{"", busLostText};
            state->reply(reply, &lost);
        } else if (std::optional<CallError> error = replyError(reply)) {
            state->reply(reply, &*error);
        } else {
            state->reply(reply, nullptr);
        }
    } catch (...) {
        // Out of memory in the owner's handler: the reply is passed over.
    }
    return 0;
}

int Connection::onMatch(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept {
    try {
        static_cast<MatchState*>(userdata)->handler(message);
    } catch (...) {
        // A signal that cannot be handled (out of memory) is passed over.
    }
    return 0;
}

int Connection::onMatchAdded(sd_bus_message* reply, void* userdata, sd_bus_error*) noexcept {
    auto* state = static_cast<MatchState*>(userdata);
    try {
        if (busGone(reply)) {
            state->conn->end(common::Error(busLostText));
        } else if (std::optional<CallError> error = replyError(reply); error && state->refused) {
            state->refused(*error);
        }
    } catch (...) {
        // Out of memory: the refusal goes unheard, as a lost signal would.
    }
    return 1;  // handled: sd-bus would otherwise close the bus on a refused rule
}

common::Result<SlotPtr> Connection::call(const MethodTarget& target,
                                         const std::function<int(sd_bus_message*)>& appendArgs,
                                         Reply reply, std::chrono::microseconds timeout) {
    if (endReason_) {
        return common::Error(connectionClosedText);
    }
    sd_bus_message* rawCall = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &rawCall, target.destination, target.path,
                                           target.interface, target.member);
    MessagePtr message(rawCall);
    if (r >= 0) {
        r = appendArgs(message.get());
    }
    if (r < 0) {
        return common::Error(std::string("dbus: build ") + target.member + ": " + errnoText(r));
    }
    auto state = std::make_unique<CallState>(CallState{this, std::move(reply)});
    sd_bus_slot* rawSlot = nullptr;
    r = sd_bus_call_async(bus_.get(), &rawSlot, message.get(), &Connection::onReply, state.get(),
                          static_cast<std::uint64_t>(timeout.count()));
    if (r < 0) {
        return common::Error(std::string("dbus: send ") + target.member + ": " + errnoText(r));
    }
    sd_bus_slot_set_destroy_callback(rawSlot, &freeState<CallState>);
    state.release();  // the slot's now
    return SlotPtr(rawSlot);
}

common::Result<SlotPtr> Connection::addMatch(const std::string& rule, Handler handler,
                                             std::function<void(const CallError&)> refused) {
    if (endReason_) {
        return common::Error(connectionClosedText);
    }
    auto state =
        std::make_unique<MatchState>(MatchState{this, std::move(handler), std::move(refused)});
    sd_bus_slot* rawSlot = nullptr;
    if (int r = sd_bus_add_match_async(bus_.get(), &rawSlot, rule.c_str(), &Connection::onMatch,
                                       &Connection::onMatchAdded, state.get());
        r < 0) {
        return common::Error("dbus: add match: " + errnoText(r));
    }
    sd_bus_slot_set_destroy_callback(rawSlot, &freeState<MatchState>);
    state.release();  // the slot's now
    return SlotPtr(rawSlot);
}

}  // namespace dbus
