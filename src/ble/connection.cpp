#include "ble/connection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace ble {

namespace {

// One outstanding call; owned by its floating slot, so the bus frees it after
// the reply or when the bus itself goes. An unanswered waiter is then told.
struct PendingCall {
    struct Waiter {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::optional<CallError> error;
    };

    std::shared_ptr<Waiter> waiter;
    const std::function<int(sd_bus_message*)>* readReply;

    ~PendingCall() { finish(CallError{"", "dbus: connection closed"}); }

    void finish(std::optional<CallError> error) {
        if (!waiter) {
            return;
        }
        std::lock_guard lock(waiter->mu);
        if (waiter->done) {
            return;
        }
        waiter->done = true;
        waiter->error = std::move(error);
        waiter->cv.notify_all();
    }
};

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) noexcept {
    auto* pending = static_cast<PendingCall*>(userdata);
    try {
        if (const sd_bus_error* err = sd_bus_message_get_error(reply)) {
            std::string name = err->name ? err->name : "";
            std::string text = err->message ? err->message : name;
            pending->finish(CallError{std::move(name), std::move(text)});
        } else if (int r = (*pending->readReply)(reply); r < 0) {
            pending->finish(CallError{"", "dbus: unexpected reply: " + errnoText(r)});
        } else {
            pending->finish(std::nullopt);
        }
    } catch (...) {
        pending->finish(CallError{"", "dbus: out of memory"});
    }
    return 0;
}

void deletePendingCall(void* userdata) noexcept {
    delete static_cast<PendingCall*>(userdata);
}

}  // namespace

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
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
    static_cast<Connection*>(userdata)->runJobs();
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

void Connection::runLoop() {
    loopThread_.store(std::this_thread::get_id());
    sd_event_loop(event_.get());
    std::lock_guard lock(mu_);
    ended_ = true;
    jobs_.clear();
    jobDone_.notify_all();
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

std::optional<CallError> Connection::call(const MethodTarget& target,
                                          const std::function<int(sd_bus_message*)>& appendArgs,
                                          const std::function<int(sd_bus_message*)>& readReply) {
    auto waiter = std::make_shared<PendingCall::Waiter>();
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
        auto* pending = new PendingCall{waiter, &readReply};
        sd_bus_slot* rawSlot = nullptr;
        r = sd_bus_call_async(bus, &rawSlot, callMessage.get(), onReply, pending, 0);
        if (r < 0) {
            pending->waiter.reset();  // the error below tells the caller
            delete pending;
            sendError =
                CallError{"", std::string("dbus: send ") + target.member + ": " + errnoText(r)};
            return;
        }
        // The bus now owns the slot, and the slot the pending call.
        sd_bus_slot_set_destroy_callback(rawSlot, deletePendingCall);
        sd_bus_slot_set_floating(rawSlot, 1);
        sd_bus_slot_unref(rawSlot);
    });
    if (!ran) {
        return CallError{"", "dbus: connection closed"};
    }
    if (sendError) {
        return sendError;
    }
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->done; });
    return waiter->error;
}

void Connection::retain(std::shared_ptr<void> object, SlotPtr slot) {
    exports_.push_back(Export{std::move(object), std::move(slot)});
}

}  // namespace ble
