#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ble/peripheral.h"
#include "common/event.h"
#include "dbus/connection.h"
#include "private_bluez.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

const dbus::MethodTarget addressOfHci0{"org.bluez", "/org/bluez/hci0",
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
            return ::testing::AssertionFailure() << "open: " << dbus::errnoText(r);
        }
        bus_.reset(raw);
        const char* name = nullptr;
        if (int r = sd_bus_get_unique_name(bus_.get(), &name); r < 0) {
            return ::testing::AssertionFailure() << "unique name: " << dbus::errnoText(r);
        }
        name_ = name;
        // Taken by the filter, a call gets no automatic error reply.
        if (int r = sd_bus_add_filter(bus_.get(), nullptr, &SilentPeer::onMessage, this); r < 0) {
            return ::testing::AssertionFailure() << "filter: " << dbus::errnoText(r);
        }
        return ::testing::AssertionSuccess();
    }
    const std::string& name() const { return name_; }
    dbus::MethodTarget waitTarget() const {
        return {name_.c_str(), "/", "org.example.Silent", "Wait"};
    }

    bool processUntilCalled(std::chrono::seconds limit) {
        const auto deadline = common::Clock::now() + limit;
        while (!called_ && common::Clock::now() < deadline) {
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

    dbus::BusPtr bus_;
    std::string name_;
    bool called_ = false;
};

// The connection on a loop made and run on the test's thread, as the program
// runs it, with the stand-in on a private bus.
class ConnectionOnALoop : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto missing = testbus::PrivateBluez::missingComponent()) {
            GTEST_SKIP() << *missing;
        }
        ASSERT_TRUE(bluez_.start());
        sd_event* raw = nullptr;
        ASSERT_GE(sd_event_new(&raw), 0);
        loop_.reset(raw);
    }

    std::unique_ptr<dbus::Connection> open() {
        auto opened = dbus::Connection::openSystemBus(loop_.get());
        EXPECT_TRUE(opened) << opened.error().text();
        return opened ? std::move(*opened) : nullptr;
    }

    bool runUntil(const std::function<bool()>& done) {
        return testbus::runUntil(loop_.get(), bluez_.standIn(), done);
    }

    testbus::PrivateBluez bluez_;
    common::EventLoopPtr loop_;
};

// bluetoothd calls the application's GetManagedObjects before it answers
// RegisterApplication: the loop serves it while the registration waits.
TEST_F(ConnectionOnALoop, RegistersWhileTheStackCallsBackWithNoThreadOfItsOwn) {
    const std::size_t threadsBefore = threadCount();
    std::unique_ptr<dbus::Connection> conn = open();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(threadCount(), threadsBefore) << "the connection started a thread of its own";
    int ready = 0;
    ble::Peripheral peripheral(
        *conn, "hci0",
        {[](const common::Error& why) { ADD_FAILURE() << why.text(); }, [&] { ++ready; }, {}, {}});
    peripheral.start();
    EXPECT_EQ(peripheral.phase(), ble::Peripheral::Phase::StartingWatch);
    ASSERT_TRUE(runUntil([&] { return ready == 1; })) << "the registration did not finish";
    EXPECT_EQ(peripheral.phase(), ble::Peripheral::Phase::Advertising);
    EXPECT_EQ(peripheral.address(), "00:1A:7D:DA:71:13");
    EXPECT_EQ(threadCount(), threadsBefore);
    EXPECT_FALSE(bluez_.standIn().linesStartingWith("application-registered").empty());
    EXPECT_FALSE(bluez_.standIn().linesStartingWith("advertisement-registered").empty());
    EXPECT_TRUE(bluez_.standIn().linesStartingWith("application-invalid").empty());
}

// A reply runs on a later turn of the loop, once; a dropped call's never.
TEST_F(ConnectionOnALoop, RunsAReplyOnceOnALaterTurnAndNeverForADroppedCall) {
    std::unique_ptr<dbus::Connection> conn = open();
    ASSERT_NE(conn, nullptr);
    std::vector<std::string> replies;
    auto record = [&](const char* which) {
        return [&replies, which](sd_bus_message* m, const dbus::CallError* error) {
            const char* address = nullptr;
            replies.push_back(std::string(which) + " " +
                              (error                                            ? error->text
                               : sd_bus_message_read(m, "v", "s", &address) < 0 ? "unreadable"
                                                                                : address));
        };
    };
    auto dropped = conn->call(addressOfHci0, appendAddressQuery, record("dropped"));
    ASSERT_TRUE(dropped) << dropped.error().text();
    auto kept = conn->call(addressOfHci0, appendAddressQuery, record("kept"));
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_TRUE(replies.empty());
    dropped->reset();
    ASSERT_TRUE(runUntil([&] { return !replies.empty(); }));
    // Answered in order: had the dropped one run, it would have come first.
    EXPECT_EQ(replies, Lines{"kept 00:1A:7D:DA:71:13"});
    EXPECT_EQ(bluez_.standIn().linesStartingWith("address-read").size(), 2u);
}

TEST_F(ConnectionOnALoop, ACallThatCannotBeBuiltIsTheErrorAndRunsNoReply) {
    std::unique_ptr<dbus::Connection> conn = open();
    ASSERT_NE(conn, nullptr);
    bool replied = false;
    auto call = conn->call(
        addressOfHci0, [](sd_bus_message*) { return -EINVAL; },
        [&](sd_bus_message*, const dbus::CallError*) { replied = true; });
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().text(), "dbus: build Get: Invalid argument");
    auto match = conn->addMatch("type='no such type'", [](sd_bus_message*) {});
    ASSERT_FALSE(match);
    EXPECT_EQ(match.error().text(), "dbus: add match: Invalid argument");
    ASSERT_TRUE(runUntil([&] { return sd_bus_is_ready(conn->bus()) > 0; }));
    EXPECT_FALSE(replied);
}

// Two matches on one rule: the kept one witnesses every signal that the
// dropped one would have had.
TEST_F(ConnectionOnALoop, RunsAMatchHandlerUntilItsSlotGoes) {
    std::unique_ptr<dbus::Connection> conn = open();
    ASSERT_NE(conn, nullptr);
    const std::string rule =
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='org.bluez'";
    int witnessed = 0, dropped = 0;
    bool refused = false;
    auto witness = conn->addMatch(
        rule, [&](sd_bus_message*) { ++witnessed; },
        [&](const dbus::CallError&) { refused = true; });
    auto droppedMatch = conn->addMatch(rule, [&](sd_bus_message*) { ++dropped; });
    ASSERT_TRUE(witness && droppedMatch);
    // The daemon has the rules once a call sent after them is answered.
    bool answered = false;
    auto call = conn->call(addressOfHci0, appendAddressQuery,
                           [&](sd_bus_message*, const dbus::CallError*) { answered = true; });
    ASSERT_TRUE(call);
    ASSERT_TRUE(runUntil([&] { return answered; }));

    bluez_.stopStandIn();  // org.bluez loses its owner
    ASSERT_TRUE(runUntil([&] { return witnessed == 1; }));
    EXPECT_EQ(dropped, 1);
    droppedMatch->reset();
    ASSERT_TRUE(bluez_.startStandIn());  // and gets one again
    ASSERT_TRUE(runUntil([&] { return witnessed >= 2; }));
    EXPECT_EQ(dropped, 1);
    EXPECT_FALSE(refused);
}

// Nothing runs for a connection that is gone, also for a call still waiting
// whose slot outlives it.
TEST_F(ConnectionOnALoop, GoneConnectionRunsNoReplyAndItsSlotsMayOutliveIt) {
    SilentPeer peer;
    ASSERT_TRUE(peer.open());
    std::unique_ptr<dbus::Connection> conn = open();
    ASSERT_NE(conn, nullptr);
    bool replied = false, told = false;
    conn->onEnd([&](const common::Error&) { told = true; });
    auto waiting = conn->call(
        peer.waitTarget(), [](sd_bus_message*) { return 0; },
        [&](sd_bus_message*, const dbus::CallError*) { replied = true; });
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(runUntil([&] { return sd_bus_is_ready(conn->bus()) > 0; }));
    conn.reset();
    bluez_.stopBus();
    for (int i = 0; i < 5; ++i) {
        ASSERT_GE(sd_event_run(loop_.get(), 0), 0);
    }
    waiting->reset();
    EXPECT_FALSE(replied);
    EXPECT_FALSE(told);
}

// The bus daemon goes while a call waits: the owner hears why once, before
// the call does; a later call fails at once; the loop goes on for the rest.
TEST_F(ConnectionOnALoop, ALostBusFailsTheWaitingCallAfterTellingTheOwner) {
    SilentPeer peer;
    ASSERT_TRUE(peer.open());
    std::unique_ptr<dbus::Connection> conn = open();
    ASSERT_NE(conn, nullptr);
    Lines heard;
    conn->onEnd([&](const common::Error& why) { heard.push_back("end: " + why.text()); });
    auto waiting = conn->call(
        peer.waitTarget(), [](sd_bus_message*) { return 0; },
        [&](sd_bus_message*, const dbus::CallError* error) {
            heard.push_back("reply: " + (error ? error->text : "none"));
        });
    ASSERT_TRUE(waiting);
    std::thread watcher([&] {
        if (peer.processUntilCalled(20s)) {
            bluez_.stopBus();
        }
    });
    const bool ended = runUntil([&] { return heard.size() == 2; });
    watcher.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(heard, (Lines{std::string("end: ") + dbus::busLostText,
                            std::string("reply: ") + dbus::busLostText}));
    EXPECT_TRUE(conn->ended());

    auto later =
        conn->call(addressOfHci0, appendAddressQuery,
                   [&](sd_bus_message*, const dbus::CallError*) { heard.push_back("late"); });
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), dbus::connectionClosedText);
    std::string late;
    conn->onEnd([&](const common::Error& why) { late = why.text(); });
    EXPECT_EQ(late, dbus::busLostText);

    bool fired = false;
    common::Timer timer(loop_.get(), [&] { fired = true; });
    ASSERT_TRUE(timer.arm(1ms));
    while (!fired) {
        ASSERT_GE(sd_event_run(loop_.get(), UINT64_MAX), 0);
    }
    EXPECT_EQ(heard.size(), 2u);
}

}  // namespace
