#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "common/event.h"
#include "service/service_status.h"
#include "support/notify_socket.h"

namespace program {
namespace {

using namespace std::chrono_literals;

// Counts from index from on, so pings of an earlier phase can be left out.
std::size_t pingsIn(const std::vector<std::string>& messages, std::size_t from = 0) {
    std::size_t n = 0;
    for (std::size_t i = from; i < messages.size(); ++i) {
        n += messages[i] == "WATCHDOG=1" ? 1 : 0;
    }
    return n;
}

// An eventfd whose every write runs action on the loop.
class Trigger {
  public:
    Trigger(sd_event* loop, std::function<void()> action)
        : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), action_(std::move(action)) {
        sd_event_source* raw = nullptr;
        if (fd_ >= 0 &&
            sd_event_add_io(loop, &raw, fd_, EPOLLIN, &Trigger::onReadable, this) >= 0) {
            source_.reset(raw);
        }
    }
    ~Trigger() {
        source_.reset();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool ok() const { return source_ != nullptr; }
    // Any thread.
    bool pull() const {
        const std::uint64_t one = 1;
        return ::write(fd_, &one, sizeof one) == sizeof one;
    }

  private:
    static int onReadable(sd_event_source*, int fd, std::uint32_t, void* userdata) {
        std::uint64_t count = 0;
        (void)::read(fd, &count, sizeof count);
        static_cast<Trigger*>(userdata)->action_();
        return 0;
    }

    int fd_;
    std::function<void()> action_;
    common::EventSourcePtr source_;
};

TEST(WatchdogOnTheProgramLoop, WithholdsPingsWhileTheLoopIsWedgedAndGoesOnAfter) {
    testsupport::NotifySocket manager;
    ASSERT_FALSE(manager.path().empty());
    ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);

    service::ServiceStatus::Options options;
    options.notify = true;
    options.watchdog = 200ms;                // a tick every 50 ms
    service::ServiceStatus status(options);  // outlives the loop, which ticks it
    sd_event* raw = nullptr;
    ASSERT_GE(sd_event_new(&raw), 0);
    common::EventLoopPtr loop(raw);
    status.bluetoothReady();
    ASSERT_TRUE(manager.waitFor([](const std::string& m) { return m.starts_with("READY=1"); }));
    ASSERT_TRUE(status.startPings(loop.get()));
    ASSERT_TRUE(status.startPings(loop.get()));  // once only; a second call is no error

    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Work on the loop that does not return for a while: a wedged loop.
    Trigger wedge(loop.get(), [&] {
        entered.set_value();
        released.wait();
    });
    Trigger stop(loop.get(), [&] { sd_event_exit(loop.get(), 0); });
    ASSERT_TRUE(wedge.ok() && stop.ok());
    std::thread runner([&] { (void)sd_event_loop(loop.get()); });
    EXPECT_TRUE(manager.waitFor([](const std::string& m) { return m == "WATCHDOG=1"; }));

    std::size_t wedgedAt = 0;
    if (wedge.pull()) {
        entered.get_future().wait();
        // Every ping sent before the wedge is queued by now; none can follow it.
        manager.drain();
        wedgedAt = manager.messages().size();
        manager.readFor(
            std::chrono::duration_cast<std::chrono::milliseconds>(4 * status.pingPeriod()));
        EXPECT_EQ(pingsIn(manager.messages(), wedgedAt), 0u) << "pinged from a wedged loop";
    } else {
        ADD_FAILURE() << "the loop could not be wedged";
    }
    release.set_value();
    EXPECT_TRUE(manager.waitFor([](const std::string& m) { return m == "WATCHDOG=1"; }, wedgedAt));
    // The runner ends with the loop, whatever failed above.
    if (!stop.pull()) {
        std::abort();
    }
    runner.join();
    ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace program
