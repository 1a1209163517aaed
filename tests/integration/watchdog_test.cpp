/*
 * Checks that watchdog pings come from the D-Bus loop's own ticks, so that they cease when the
 * loop hangs. The test blocks the loop with a callback that waits on a promise, watches the
 * service manager's socket for silence, then releases the loop and expects pings again.
 * NOTIFY_SOCKET has to be set before the status object is used.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "ble/connection.h"
#include "bridge/service_status.h"
#include "private_bluez.h"
#include "support/notify_socket.h"

namespace bridge {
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

TEST(WatchdogOnTheDbusLoop, WithholdsPingsWhileTheLoopIsWedgedAndGoesOnAfter) {
    if (auto missing = testbus::PrivateBluez::missingComponent()) {
        GTEST_SKIP() << *missing;
    }
    testbus::PrivateBluez bluez;
    ASSERT_TRUE(bluez.startBus());
    testsupport::NotifySocket manager;
    ASSERT_FALSE(manager.path().empty());
    ::setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);

    ServiceStatus::Options options;
    options.notify = true;
    options.watchdog = 200ms;       // a tick every 50 ms
    ServiceStatus status(options);  // outlives the connection's loop, which ticks it
    auto conn = ble::Connection::openSystemBus();
    ASSERT_TRUE(conn) << conn.error().text();
    status.bluetoothReady();
    ASSERT_TRUE(manager.waitFor([](const std::string& m) { return m.starts_with("READY=1"); }));
    ASSERT_TRUE(status.startPings(**conn));
    ASSERT_TRUE(status.startPings(**conn));  // once only; a second call is no error
    ASSERT_TRUE(manager.waitFor([](const std::string& m) { return m == "WATCHDOG=1"; }));

    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A thread of its own makes the call, so the test's thread stays free to watch the socket and
    // release the loop.
    std::thread wedge([&] {
        (*conn)->invoke([&](sd_bus*) {
            entered.set_value();
            released.wait();
        });
    });
    entered.get_future().wait();
    // Every ping sent before the wedge is queued by now; none can follow it.
    manager.drain();
    const std::size_t wedgedAt = manager.messages().size();
    // Four periods of 50 ms, so a working loop would have pinged several times.
    manager.readFor(std::chrono::duration_cast<std::chrono::milliseconds>(4 * status.pingPeriod()));
    EXPECT_EQ(pingsIn(manager.messages(), wedgedAt), 0u) << "pinged from a wedged loop";
    // Must come before the join, as the wedge thread can't finish while its callback still waits.
    release.set_value();
    wedge.join();
    EXPECT_TRUE(manager.waitFor([](const std::string& m) { return m == "WATCHDOG=1"; }, wedgedAt));
    ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace bridge
