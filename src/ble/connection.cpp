#include "ble/connection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

namespace ble {

// One outstanding call; owned by its floating slot, so the bus frees it after
// the reply or when the bus itself goes. An unanswered waiter is then told.
struct Connection::PendingCall {
    Connection* conn;
    std::shared_ptr<Waiter> waiter;
    // Valid until the waiter is told: its caller waits for that.
    const std::function<int(sd_bus_message*)>* readReply;

    ~PendingCall() { waiter->finish(CallError{"", "dbus: connection closed"}); }
};

// A match rule with its handler; the connection keeps it with its slot.
struct Connection::Match {
    Connection* conn;
    std::function<void(sd_bus_message*)> handler;
    std::shared_ptr<Waiter> added;  // told once the daemon has taken the rule
};

namespace {

// An error reply as a CallError; nullopt for a method return.
std::optional<CallError> replyError(sd_bus_message* reply) {
    const sd_bus_error* err = sd_bus_message_get_error(reply);
    if (!err) {
        return std::nullopt;
    }
    std::string name = err->name ? err->name : "";
    std::string text = err->message ? err->message : name;
    return CallError{std::move(name), std::move(text)};
}

// When the bus goes away sd-bus fails every call still waiting, with the bus
// no longer open, and only then reports the disconnection.
bool busGone(sd_bus_message* reply) {
    sd_bus* bus = sd_bus_message_get_bus(reply);
    return bus && sd_bus_is_open(bus) <= 0;
}

}  // namespace

void Connection::Waiter::finish(std::optional<CallError> result) {
    std::lock_guard lock(mu);
    if (done) {
        return;
    }
    done = true;
    error = std::move(result);
    cv.notify_all();
}

int Connection::onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) noexcept {
    auto* pending = static_cast<PendingCall*>(userdata);
    try {
        if (busGone(reply)) {
            pending->conn->end(common::Error(busLostText));
        }
        if (std::optional<CallError> error = replyError(reply)) {
            pending->waiter->finish(std::move(error));
        } else if (int r = (*pending->readReply)(reply); r < 0) {
            pending->waiter->finish(CallError{"", "dbus: unexpected reply: " + errnoText(r)});
        } else {
            pending->waiter->finish(std::nullopt);
        }
    } catch (...) {
        pending->waiter->finish(CallError{"", "dbus: out of memory"});
    }
    return 0;
}

int Connection::onMatch(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept {
    try {
        static_cast<Match*>(userdata)->handler(message);
    } catch (...) {
        // A signal that cannot be handled (out of memory) is passed over.
    }
    return 0;
}

int Connection::onMatchAdded(sd_bus_message* reply, void* userdata, sd_bus_error*) noexcept {
    auto* match = static_cast<Match*>(userdata);
    try {
        if (busGone(reply)) {
            match->conn->end(common::Error(busLostText));
        }
        match->added->finish(replyError(reply));
    } catch (...) {
        match->added->finish(CallError{"", "dbus: out of memory"});
    }
    return 1;  // handled: sd-bus would otherwise close the bus on a refused rule
}

int Connection::onDisconnected(sd_bus_message*, void* userdata, sd_bus_error*) noexcept {
    auto* conn = static_cast<Connection*>(userdata);
    conn->end(common::Error(busLostText));
    sd_event_exit(conn->event_.get(), 0);
    return 0;
}

std::string errnoText(int negativeErrno) {
    return std::generic_category().message(-negativeErrno);
}

common::Result<std::shared_ptr<Connection>> Connection::openSystemBus() {
    sd_bus* rawBus = nullptr;
    if (int r = sd_bus_open_system(&rawBus); r < 0) {
        return common::Error("dbus: connect to system bus: " + errnoText(r));
    }
    BusPtr bus(rawBus);
    sd_event* rawEvent = nullptr;
    if (int r = sd_event_new(&rawEvent); r < 0) {
        return common::Error("dbus: create event loop: " + errnoText(r));
    }
    EventPtr event(rawEvent);
    if (int r = sd_bus_attach_event(bus.get(), event.get(), SD_EVENT_PRIORITY_NORMAL); r < 0) {
        return common::Error("dbus: attach event loop: " + errnoText(r));
    }
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return common::Error("dbus: create wake-up: " + errnoText(-errno));
    }
    std::shared_ptr<Connection> conn(new Connection(std::move(bus), std::move(event), fd));
    sd_event_source* rawSource = nullptr;
    if (int r = sd_event_add_io(conn->event_.get(), &rawSource, fd, EPOLLIN, &Connection::onWake,
                                conn.get());
        r < 0) {
        return common::Error("dbus: watch wake-up: " + errnoText(r));
    }
    conn->wakeSource_.reset(rawSource);
    // A local match: sd-bus raises this signal itself, after failing the
    // calls still waiting, when the bus goes away.
    sd_bus_slot* rawSlot = nullptr;
    if (int r = sd_bus_match_signal(conn->bus_.get(), &rawSlot, nullptr,
                                    "/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local",
                                    "Disconnected", &Connection::onDisconnected, conn.get());
        r < 0) {
        return common::Error("dbus: watch the connection: " + errnoText(r));
    }
    conn->disconnectedSlot_.reset(rawSlot);
    try {
        conn->loop_ = std::thread([c = conn.get()] { c->runLoop(); });
    } catch (const std::system_error& e) {
        return common::Error(std::string("dbus: start event loop: ") + e.what());
    }
    return conn;
}

Connection::Connection(BusPtr bus, EventPtr event, int wakeFd)
    : wakeFd_(wakeFd), event_(std::move(event)), bus_(std::move(bus)) {}

Connection::~Connection() {
    if (loop_.joinable()) {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        wake();
        loop_.join();
    }
    exports_.clear();
    disconnectedSlot_.reset();
    wakeSource_.reset();
    sd_bus_detach_event(bus_.get());
    bus_.reset();
    event_.reset();
    ::close(wakeFd_);
}

void Connection::wake() const noexcept {
    const std::uint64_t one = 1;
    // The counter cannot overflow in practice; a full one still wakes the loop.
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

int Connection::onWake(sd_event_source*, int fd, std::uint32_t, void* userdata) noexcept {
    auto* conn = static_cast<Connection*>(userdata);
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
    try {
        conn->runJobs();
    } catch (const std::exception& e) {
        conn->loopFailure_ = common::Error(std::string("dbus: event loop failed: ") + e.what());
        sd_event_exit(conn->event_.get(), 0);
    } catch (...) {
        conn->loopFailure_ = common::Error("dbus: event loop failed");
        sd_event_exit(conn->event_.get(), 0);
    }
    return 0;
}

void Connection::runJobs() {
    std::unique_lock lock(mu_);
    if (stopping_) {
        sd_event_exit(event_.get(), 0);
        return;
    }
    while (!jobs_.empty()) {
        Job job = jobs_.front();
        jobs_.pop_front();
        lock.unlock();
        bool finished = true;
        try {
            (*job.fn)(bus_.get());
        } catch (...) {
            finished = false;  // out of memory: the caller hears that it did not run
        }
        lock.lock();
        *job.done = true;
        *job.finished = finished;
        jobDone_.notify_all();
    }
}

void Connection::runLoop() noexcept {
    loopThread_.store(std::this_thread::get_id());
    int r = 0;
    try {
        r = sd_event_loop(event_.get());
    } catch (const std::exception& e) {
        loopFailure_ = common::Error(std::string("dbus: event loop failed: ") + e.what());
    } catch (...) {
        loopFailure_ = common::Error("dbus: event loop failed");
    }
    try {
        if (loopFailure_) {
            end(*loopFailure_);
        } else if (r < 0) {
            end(common::Error("dbus: event loop failed: " + errnoText(r)));
        } else {
            end(common::Error("dbus: event loop ended"));  // no-op when stopping or lost
        }
    } catch (...) {
        end(common::Error(busLostText));  // no text could be made: out of memory
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    jobs_.clear();
    jobDone_.notify_all();
}

void Connection::end(const common::Error& why) noexcept {
    std::function<void(const common::Error&)> handler;
    std::vector<std::shared_ptr<Waiter>> waiting;
    try {
        {
            std::lock_guard lock(mu_);
            if (endReason_ || stopping_) {
                return;
            }
            endReason_ = why;
            handler = endHandler_;
            for (const auto& weak : waiters_) {
                if (auto waiter = weak.lock()) {
                    waiting.push_back(std::move(waiter));
                }
            }
            waiters_.clear();
        }
        if (handler) {
            handler(why);
        }
    } catch (...) {
        // The handler's own failure; the waiters are told all the same.
    }
    for (const auto& waiter : waiting) {
        try {
            waiter->finish(CallError{"", why.text()});
        } catch (...) {
        }
    }
}

void Connection::onEnd(std::function<void(const common::Error&)> handler) {
    std::unique_lock lock(mu_);
    if (endReason_) {
        common::Error why = *endReason_;
        lock.unlock();
        handler(why);
        return;
    }
    endHandler_ = std::move(handler);
}

bool Connection::invoke(const std::function<void(sd_bus*)>& fn) {
    if (std::this_thread::get_id() == loopThread_.load()) {
        fn(bus_.get());
        return true;
    }
    bool done = false;
    bool finished = false;
    std::unique_lock lock(mu_);
    if (ended_ || stopping_) {
        return false;
    }
    jobs_.push_back(Job{&fn, &done, &finished});
    wake();
    jobDone_.wait(lock, [&] { return done || ended_; });
    return done && finished;
}

std::optional<CallError> Connection::await(const std::shared_ptr<Waiter>& waiter) {
    {
        std::lock_guard lock(mu_);
        if (endReason_) {
            waiter->finish(CallError{"", endReason_->text()});
        } else {
            std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
            waiters_.push_back(waiter);
        }
    }
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->done; });
    return waiter->error;
}

std::optional<CallError> Connection::call(const MethodTarget& target,
                                          const std::function<int(sd_bus_message*)>& appendArgs,
                                          const std::function<int(sd_bus_message*)>& readReply) {
    auto waiter = std::make_shared<Waiter>();
    std::optional<CallError> sendError;
    bool ran = invoke([&](sd_bus* bus) {
        sd_bus_message* rawCall = nullptr;
        int r = sd_bus_message_new_method_call(bus, &rawCall, target.destination, target.path,
                                               target.interface, target.member);
        MessagePtr callMessage(rawCall);
        if (r >= 0) {
            r = appendArgs(callMessage.get());
        }
        if (r < 0) {
            sendError =
                CallError{"", std::string("dbus: build ") + target.member + ": " + errnoText(r)};
            return;
        }
        // Built in place: a moved-from copy would tell the waiter on its way out.
        std::unique_ptr<PendingCall> pending(new PendingCall{this, waiter, &readReply});
        sd_bus_slot* rawSlot = nullptr;
        r = sd_bus_call_async(bus, &rawSlot, callMessage.get(), &Connection::onReply, pending.get(),
                              0);
        if (r < 0) {
            sendError =
                CallError{"", std::string("dbus: send ") + target.member + ": " + errnoText(r)};
            return;  // the error above reaches the caller first
        }
        // The bus now owns the slot, and the slot the pending call.
        sd_bus_slot_set_destroy_callback(
            rawSlot, [](void* userdata) noexcept { delete static_cast<PendingCall*>(userdata); });
        pending.release();
        sd_bus_slot_set_floating(rawSlot, 1);
        sd_bus_slot_unref(rawSlot);
    });
    if (!ran) {
        return CallError{"", "dbus: connection closed"};
    }
    if (sendError) {
        return sendError;
    }
    return await(waiter);
}

std::optional<CallError> Connection::addMatch(const std::string& rule,
                                              std::function<void(sd_bus_message*)> handler) {
    auto match =
        std::make_shared<Match>(Match{this, std::move(handler), std::make_shared<Waiter>()});
    int r = 0;
    bool ran = invoke([&](sd_bus* bus) {
        sd_bus_slot* rawSlot = nullptr;
        r = sd_bus_add_match_async(bus, &rawSlot, rule.c_str(), &Connection::onMatch,
                                   &Connection::onMatchAdded, match.get());
        if (r >= 0) {
            retain(match, SlotPtr(rawSlot));
        }
    });
    if (!ran) {
        return CallError{"", "dbus: connection closed"};
    }
    if (r < 0) {
        return CallError{"", "dbus: add match: " + errnoText(r)};
    }
    return await(match->added);
}

void Connection::retain(std::shared_ptr<void> object, SlotPtr slot) {
    exports_.push_back(Export{std::move(object), std::move(slot)});
}

}  // namespace ble
