#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ble/adapter.h"
#include "ble/connection.h"
#include "loop/condition.h"
#include "loop/loop.h"
#include "private_bluez.h"

namespace {

using namespace std::chrono_literals;

std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

const ble::MethodTarget addressOfHci0{"org.bluez", "/org/bluez/hci0",
                                      "org.freedesktop.DBus.Properties", "Get"};

int appendAddressQuery(sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", "org.bluez.Adapter1", "Address");
}

// A bus connection that never reads what it is sent: calls to it wait until
// the bus goes. processUntilCalled() sees a call arrive without answering it.
class SilentPeer {
  public:
    ::testing::AssertionResult open() {
        sd_bus* raw = nullptr;
        if (int r = sd_bus_open_system(&raw); r < 0) {
            return ::testing::AssertionFailure() << "open: " << ble::errnoText(r);
        }
        bus_.reset(raw);
        const char* name = nullptr;
        if (int r = sd_bus_get_unique_name(bus_.get(), &name); r < 0) {
            return ::testing::AssertionFailure() << "unique name: " << ble::errnoText(r);
        }
        name_ = name;
        // Taken by the filter, a call gets no automatic error reply.
        if (int r = sd_bus_add_filter(bus_.get(), nullptr, &SilentPeer::onMessage, this); r < 0) {
            return ::testing::AssertionFailure() << "filter: " << ble::errnoText(r);
        }
        return ::testing::AssertionSuccess();
    }
    const std::string& name() const { return name_; }

    bool processUntilCalled(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!called_ && std::chrono::steady_clock::now() < deadline) {
            int r = sd_bus_process(bus_.get(), nullptr);
            if (r < 0) {
                return false;
            }
            if (r == 0) {
                (void)sd_bus_wait(bus_.get(), 100'000);
            }
        }
        return called_;
    }

  private:
    static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
        if (sd_bus_message_is_method_call(m, "org.example.Silent", "Wait") > 0) {
            static_cast<SilentPeer*>(userdata)->called_ = true;
            return 1;
        }
        return 0;
    }

    ble::BusPtr bus_;
    std::string name_;
    bool called_ = false;
};

class ConnectionOnAProgramLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto missing = testbus::PrivateBluez::missingComponent()) {
            GTEST_SKIP() << *missing;
        }
        ASSERT_TRUE(bluez_.start());
        loop_ = loop::Loop::create();
        ASSERT_NE(loop_, nullptr);
    }

    // Runs body as a fiber of a loop made and run on this thread, as the
    // program does. False when it had not ended within limit: the loop is
    // stopped then, and the fiber is left where it waits.
    bool runInFiber(const std::function<void()>& body, std::chrono::seconds limit = 20s) {
        loop::OneShot finished;
        std::atomic<bool> late{false};
        EXPECT_TRUE(loop_->spawn([&] {
            body();
            finished.set();
            loop_->stop(7);
        }));
        std::thread guard([&] {
            if (!finished.waitUntil(std::chrono::steady_clock::now() + limit)) {
                late = true;
                loop_->stop(1);
            }
        });
        const int code = loop_->run();
        finished.set();
        guard.join();
        // 7: not ended by anything else (a lost bus used to end its loop).
        return !late && code == 7;
    }

    testbus::PrivateBluez bluez_;
    std::shared_ptr<loop::Loop> loop_;
};

// bluetoothd calls the application's GetManagedObjects before it answers
// RegisterApplication: a wait that held the loop's thread would hang here.
TEST_F(ConnectionOnAProgramLoop, RegistersFromAFiberWhileTheStackCallsBack) {
    std::size_t threadsBefore = 0, threadsOpen = 0;
    std::thread::id ranOn;
    ASSERT_TRUE(runInFiber([&] {
        threadsBefore = threadCount();
        ble::Adapter adapter("hci0");
        auto enabled = adapter.enable();
        ASSERT_TRUE(enabled) << enabled.error().text();
        threadsOpen = threadCount();
        EXPECT_EQ(adapter.address(), "00:1A:7D:DA:71:13");
        ble::Characteristic measurement;
        auto added = adapter.addService(ble::Service{
            ble::Uuid::fromShort(0x1818),
            {{&measurement, ble::Uuid::fromShort(0x2A63), {}, ble::permissionNotify}}});
        ASSERT_TRUE(added) << added.error().text();
        ble::Advertisement& advertisement = adapter.defaultAdvertisement();
        ASSERT_TRUE(advertisement.configure({"Kolvarincranklet", {ble::Uuid::fromShort(0x1818)}}));
        auto started = advertisement.start();
        ASSERT_TRUE(started) << started.error().text();
        EXPECT_TRUE(
            adapter.connection()->invoke([&](sd_bus*) { ranOn = std::this_thread::get_id(); }));
    })) << "the registration did not finish: a wait held the loop";
    EXPECT_EQ(threadsOpen, threadsBefore) << "the connection started a thread of its own";
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(bluez_.standIn().waitForLine("application-registered"));
    EXPECT_TRUE(bluez_.standIn().waitForLine("advertisement-registered"));
    EXPECT_TRUE(bluez_.standIn().linesStartingWith("application-invalid").empty());
}

// Work from a plain thread goes through the loop while a fiber waits on it;
// the last owner, on that thread, lets the connection go while the loop runs.
TEST_F(ConnectionOnAProgramLoop, TakesWorkCallsAndItsEndFromAPlainThread) {
    std::thread::id ranOn;
    bool invoked = false;
    std::optional<ble::CallError> error;
    std::string address;
    ASSERT_TRUE(runInFiber([&] {
        auto opened = ble::Connection::openSystemBus();
        ASSERT_TRUE(opened) << opened.error().text();
        loop::OneShot done;
        // The other thread holds the only handle.
        std::thread other([&, conn = std::move(*opened)]() mutable {
            invoked = conn->invoke([&](sd_bus*) { ranOn = std::this_thread::get_id(); });
            error = conn->call(addressOfHci0, appendAddressQuery, [&](sd_bus_message* m) {
                const char* text = nullptr;
                int r = sd_bus_message_read(m, "v", "s", &text);
                if (r >= 0) {
                    address = text;
                }
                return r;
            });
            conn.reset();
            done.set();
        });
        done.wait();
        other.join();
    }));
    EXPECT_TRUE(invoked);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(error) << error->text;
    EXPECT_EQ(address, "00:1A:7D:DA:71:13");
}

// A connection outliving its loop: told why, and neither later calls nor its
// end wait for a loop that no longer runs.
TEST_F(ConnectionOnAProgramLoop, EndsWithItsLoop) {
    std::shared_ptr<ble::Connection> conn;
    std::vector<std::string> reasons;
    ASSERT_TRUE(runInFiber([&] {
        auto opened = ble::Connection::openSystemBus();
        ASSERT_TRUE(opened) << opened.error().text();
        conn = *opened;
        conn->onEnd([&](const common::Error& why) { reasons.push_back(why.text()); });
    }));
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(reasons, std::vector<std::string>{"dbus: event loop ended"});
    auto error = conn->call(addressOfHci0, appendAddressQuery, [](sd_bus_message*) { return 0; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, ble::connectionClosedText);
    EXPECT_FALSE(conn->invoke([](sd_bus*) {}));
    conn.reset();
    EXPECT_EQ(reasons.size(), 1u);
}

// The bus daemon goes while a fiber waits for an answer: the owner hears why
// once, before the call does, and the loop goes on for the rest.
TEST_F(ConnectionOnAProgramLoop, ALostBusFailsTheWaitingFiberAndLeavesTheLoopRunning) {
    SilentPeer peer;
    ASSERT_TRUE(peer.open());
    loop::OneShot called;
    std::thread watcher([&] {
        if (peer.processUntilCalled(20s)) {
            called.set();
        }
    });
    std::vector<std::string> reasons;
    bool returnedBeforeTold = false;
    std::optional<ble::CallError> waited, later;
    ASSERT_TRUE(loop_->spawn([&] {
        if (called.waitUntil(std::chrono::steady_clock::now() + 30s)) {
            bluez_.stopBus();
        }
    }));
    ASSERT_TRUE(runInFiber([&] {
        auto opened = ble::Connection::openSystemBus();
        ASSERT_TRUE(opened) << opened.error().text();
        std::shared_ptr<ble::Connection> conn = *opened;
        bool returned = false;
        conn->onEnd([&](const common::Error& why) {
            reasons.push_back(why.text());
            returnedBeforeTold = returned;
        });
        waited = conn->call(
            {peer.name().c_str(), "/", "org.example.Silent", "Wait"},
            [](sd_bus_message*) { return 0; }, [](sd_bus_message*) { return 0; });
        returned = true;
        later = conn->call(addressOfHci0, appendAddressQuery, [](sd_bus_message*) { return 0; });
        conn.reset();
        loop::sleepFor(1ms);  // the loop still serves its timers
    }));
    watcher.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->text, ble::busLostText);
    EXPECT_EQ(reasons, std::vector<std::string>{ble::busLostText});
    EXPECT_FALSE(returnedBeforeTold);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->text, ble::connectionClosedText);
}

}  // namespace
