#include "ble/connection.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "common/quote.h"

namespace ble {

// Work handed over from another thread; the loop's thread runs it once,
// unless the connection ends first.
struct Connection::Job {
    void* fn;
    void (*run)(void*, sd_bus*);
    bool finished = false;   // read once done is set
    bool abandoned = false;  // loop thread, or any once the loop has let the bus go
    loop::OneShot done;
};

// The destructor's end of the connection, handed to the loop's thread.
struct Connection::Teardown {
    Connection* conn;
    bool cancelled = false;  // the loop ended first and let the bus go
    loop::OneShot done;
};

// One outstanding call; owned by its floating slot, so the bus frees it after
// the reply or when the bus itself goes. An unanswered waiter is then told.
struct Connection::PendingCall {
    Connection* conn;
    std::shared_ptr<Waiter> waiter;
    // Valid until the waiter is told: its caller waits for that.
    const std::function<int(sd_bus_message*)>* readReply;

    ~PendingCall() { waiter->finish(CallError{"", connectionClosedText}); }
};

// A match rule with its handler; the connection keeps it with its slot.
struct Connection::Match {
    Connection* conn;
    std::function<void(sd_bus_message*)> handler;
    std::shared_ptr<Waiter> added;  // told once the daemon has taken the rule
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

}  // namespace

void Connection::Waiter::finish(std::optional<CallError> result) noexcept {
    if (told.exchange(true)) {
        return;
    }
    error = std::move(result);
    done.set();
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

int Connection::onDisconnected(sd_bus_message* message, void* userdata, sd_bus_error*) noexcept {
    // sd-bus gives the signal it raises itself this sender, which no message
    // from the bus can carry: the daemon sets every sender.
    const char* sender = sd_bus_message_get_sender(message);
    if (!sender || std::strcmp(sender, localSender) != 0) {
        return 0;
    }
    // The loop is shared: it goes on serving the rest of the program.
    try {
        static_cast<Connection*>(userdata)->end(common::Error(busLostText));
    } catch (...) {
        // No text could be made (out of memory); the waiting calls have failed already.
    }
    return 0;
}

int Connection::onLoopExit(sd_event_source*, void* userdata) noexcept {
    auto* conn = static_cast<Connection*>(userdata);
    std::shared_ptr<Teardown> teardown;
    {
        std::lock_guard lock(conn->mu_);
        conn->detached_ = true;
        conn->abandonJobs();
        teardown = std::move(conn->teardown_);
    }
    // The loop's thread lets the bus go here, so that whoever ends the
    // connection later needs no loop for it.
    conn->exitSource_.reset();
    sd_bus_detach_event(conn->bus_.get());
    if (teardown) {
        teardown->cancelled = true;
        teardown->done.set();  // the destructor goes on by itself
        return 0;
    }
    try {
        conn->end(common::Error("dbus: event loop ended"));
    } catch (...) {
        conn->end(common::Error(busLostText));  // no text could be made: out of memory
    }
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
    std::shared_ptr<loop::Loop> eventLoop = loop::Loop::acquire();
    if (!eventLoop) {
        return common::Error("dbus: create event loop: " + errnoText(-ENOMEM));
    }
    std::shared_ptr<Connection> conn(new Connection(std::move(bus), std::move(eventLoop)));
    if (common::Status attached = conn->attachOnLoop(); !attached) {
        return attached.error();
    }
    return conn;
}

Connection::Connection(BusPtr bus, std::shared_ptr<loop::Loop> loop)
    : loop_(std::move(loop)), bus_(std::move(bus)) {}

common::Status Connection::attach() {
    if (int r = sd_bus_attach_event(bus_.get(), loop_->event(), SD_EVENT_PRIORITY_NORMAL); r < 0) {
        return common::Error("dbus: attach event loop: " + errnoText(r));
    }
    // After sd-bus's own exit work (it flushes and closes the bus), which
    // runs at the attach priority.
    sd_event_source* rawSource = nullptr;
    int r = sd_event_add_exit(loop_->event(), &rawSource, &Connection::onLoopExit, this);
    if (r >= 0) {
        exitSource_.reset(rawSource);
        r = sd_event_source_set_priority(rawSource, SD_EVENT_PRIORITY_IDLE);
    }
    if (r < 0) {
        return common::Error("dbus: watch event loop: " + errnoText(r));
    }
    // A local match: sd-bus raises this signal itself, after failing the
    // calls still waiting, when the bus goes away.
    sd_bus_slot* rawSlot = nullptr;
    r = sd_bus_match_signal(bus_.get(), &rawSlot, nullptr, "/org/freedesktop/DBus/Local",
                            "org.freedesktop.DBus.Local", "Disconnected",
                            &Connection::onDisconnected, this);
    if (r < 0) {
        return common::Error("dbus: watch the connection: " + errnoText(r));
    }
    disconnectedSlot_.reset(rawSlot);
    return {};
}

common::Status Connection::attachOnLoop() {
    if (loop_->onLoopThread()) {
        return attach();
    }
    // A loop from acquire() on a thread other than its own is one just made,
    // running on a thread of its own: the work posted to it runs.
    common::Status attached = common::Error("dbus: attach event loop: " + errnoText(-ENOMEM));
    loop::OneShot done;
    if (!loop_->post([&] {
            attached = attach();
            done.set();
        })) {
        return attached;
    }
    done.wait();
    return attached;
}

Connection::~Connection() {
    std::shared_ptr<Teardown> teardown;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        closed_.store(true, std::memory_order_release);
        if (!detached_ && !loop_->onLoopThread()) {
            try {
                teardown = std::make_shared<Teardown>();
                teardown->conn = this;
                teardown_ = teardown;
            } catch (const std::bad_alloc&) {
                // Closed from here below: a risk to a loop still running,
                // but never a wait without end.
            }
        }
    }
    if (teardown) {
        if (loop_->post([teardown] {
                if (!teardown->cancelled) {
                    teardown->conn->tearDown();
                }
                teardown->done.set();
            })) {
            // Torn down there, or the loop ended first and let the bus go.
            teardown->done.wait();
        } else {
            std::lock_guard lock(mu_);
            teardown_.reset();
        }
    }
    tearDown();  // what is left, if anything
}

void Connection::tearDown() noexcept {
    {
        std::lock_guard lock(mu_);
        abandonJobs();
    }
    exitSource_.reset();
    exports_.clear();
    disconnectedSlot_.reset();
    if (bus_) {
        sd_bus_detach_event(bus_.get());
        bus_.reset();  // fails the calls still waiting
    }
}

void Connection::abandonJobs() noexcept {
    for (const auto& job : jobs_) {
        job->abandoned = true;
        job->finished = false;
        job->done.set();
    }
    jobs_.clear();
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
            closed_.store(true, std::memory_order_release);
            abandonJobs();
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

bool Connection::invokeElsewhere(void* fn, void (*run)(void*, sd_bus*)) {
    if (closed_.load(std::memory_order_acquire)) {
        return false;
    }
    std::shared_ptr<Job> job;
    try {
        job = std::make_shared<Job>();
        job->fn = fn;
        job->run = run;
        std::lock_guard lock(mu_);
        if (endReason_ || stopping_ || detached_) {
            return false;
        }
        jobs_.push_back(job);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Run by the loop only while the job is live: an abandoned one may
    // outlive the connection.
    if (!loop_->post([this, job] {
            if (!job->abandoned) {
                runJob(*job);
            }
        })) {
        std::lock_guard lock(mu_);
        std::erase(jobs_, job);
        return false;
    }
    job->done.wait();
    return job->finished;
}

void Connection::runJob(Job& job) noexcept {
    {
        std::lock_guard lock(mu_);
        std::erase_if(jobs_, [&job](const std::shared_ptr<Job>& j) { return j.get() == &job; });
    }
    bool finished = true;
    try {
        job.run(job.fn, bus_.get());
    } catch (...) {
        finished = false;  // out of memory: the caller hears that it did not run
    }
    job.finished = finished;
    job.done.set();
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
    waiter->done.wait();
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
        return CallError{"", connectionClosedText};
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
        return CallError{"", connectionClosedText};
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
