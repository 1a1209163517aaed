#include "ble/peripheral.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ble/advertisement.h"
#include "ble/gatt.h"
#include "common/event.h"
#include "dbus/connection.h"
#include "private_bluez.h"
#include "support/child_process.h"
#include "support/output_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

const std::string cyclingPower = "00001818-0000-1000-8000-00805f9b34fb";

// One service with a single characteristic that has no initial value and only the notify
// permission. Its index is 0, so 1 is the first index outside the service.
ble::Service notifyingService() {
    return ble::Service{ble::Uuid::fromShort(0x1818),
                        {{ble::Uuid::fromShort(0x2A63), {}, ble::permissionNotify}}};
}

// The objects and the peripheral on a connection of a loop run on this
// thread, with the stand-in on a private bus.
class PeripheralOnStandIn : public ::testing::Test {
  protected:
    // The order matters: the bus has to be up before openSystemBus connects to it, and the
    // connection is attached to a loop that must already exist. A skip or a failed ASSERT in SetUp
    // keeps the test body from running, so the tests use conn_ without checking it.
    void SetUp() override {
        if (auto missing = testbus::PrivateBluez::missingComponent()) {
            GTEST_SKIP() << *missing;
        }
        ASSERT_TRUE(bluez_.start());
        sd_event* raw = nullptr;
        ASSERT_GE(sd_event_new(&raw), 0);
        loop_.reset(raw);
        auto opened = dbus::Connection::openSystemBus(loop_.get());
        ASSERT_TRUE(opened) << opened.error().text();
        conn_ = std::move(*opened);
    }

    bool runUntil(const std::function<bool()>& done) {
        return testbus::runUntil(loop_.get(), bluez_.standIn(), done);
    }
    std::optional<std::string> runUntilLine(std::string_view prefix) {
        return testbus::runUntilLine(loop_.get(), bluez_.standIn(), prefix);
    }
    // The result of the wait is not looked at: whatever lines exist are returned, be they fewer or
    // more than n, and the caller's comparison shows the difference.
    std::vector<std::string> runUntilLines(std::string_view prefix, std::size_t n) {
        runUntil([&] { return bluez_.standIn().linesStartingWith(prefix).size() >= n; });
        return bluez_.standIn().linesStartingWith(prefix);
    }

    // Calls the adapter's member with one object path, as the peripheral
    // does, and runs the loop until the answer; its error name, if any.
    std::optional<std::string> callAdapter(const char* interface, const char* member,
                                           const std::string& path) {
        // The outer optional is empty until the answer comes; the inner one is empty when the
        // answer carries no error.
        std::optional<std::optional<std::string>> answer;
        // The 0 appended for a{sv} is the number of entries, so the options go out as an empty
        // dictionary. The callback writes to a local, which is why answer is declared before call
        // and the function stays here until the wait is over.
        auto call = conn_->call(
            {"org.bluez", "/org/bluez/hci0", interface, member},
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "oa{sv}", path.c_str(), 0); },
            [&](sd_bus_message*, const dbus::CallError* error) {
                // The conditional yields an optional string even without an error, which fills the
                // outer optional with an empty inner one. Assigning nullopt directly would clear
                // the outer one, and the wait would not notice the answer.
                answer = error ? std::optional<std::string>(error->name) : std::nullopt;
            });
        EXPECT_TRUE(call) << call.error().text();
        EXPECT_TRUE(call && runUntil([&] { return answer.has_value(); })) << member;
        // Without an answer the result is a text and not nullopt, since callers take nullopt for
        // success.
        return answer ? *answer : std::optional<std::string>("no answer");
    }

    // Starts a peripheral and runs the loop until it advertises.
    void startPeripheral(ble::Peripheral& peripheral, int& ready) {
        // start only sets the registration going; its steps complete as the loop handles the
        // answers, and the second hook then raises ready.
        peripheral.start();
        ASSERT_TRUE(runUntil([&] { return ready > 0; })) << "not advertising";
    }
    // A fatal error fails the test from within the callback, and the second hook counts how often
    // advertising has begun. The counter is held by reference, so it must outlive the peripheral;
    // the tests declare it first.
    ble::Peripheral::Hooks hooks(int& ready) {
        return {[](const common::Error& why) { ADD_FAILURE() << why.text(); },
                [&] { ++ready; },
                {},
                {}};
    }

    // Members are destroyed in reverse order, so the private bus outlives both the loop and the
    // connection.
    testbus::PrivateBluez bluez_;
    common::EventLoopPtr loop_;
    std::unique_ptr<dbus::Connection> conn_;  // declared last: goes before the loop
};

TEST_F(PeripheralOnStandIn, AnnouncesEveryWrittenValueOnceAndInOrder) {
    auto exported = ble::Application::exportOn(*conn_, notifyingService());
    ASSERT_TRUE(exported) << exported.error().text();
    ble::Application& app = **exported;
    EXPECT_EQ(callAdapter("org.bluez.GattManager1", "RegisterApplication", app.root()),
              std::nullopt);
    const std::string path = app.root() + "/service0/char0";
    // The central's last step: notifications are on.
    ASSERT_TRUE(runUntilLine("set-value "));

    const std::vector<Bytes> values = {
        {0x20, 0x00, 0xFA, 0x00, 0x0A, 0x00, 0x00, 0x28},
        {0x20, 0x00, 0xFA, 0x00, 0x0A, 0x00, 0x00, 0x28},  // the same again is sent again
        {},                                                // nothing changes, nothing is sent
        {0x01},
        {0x20, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x70, 0x11},
        {0xFF, 0xEE, 0xDD},  // last: once it is there, nothing else is still on its way
    };
    Lines expected;
    // The writes follow each other without the loop running in between, so a value merged with or
    // replaced by a later one would be missing below. Six values give five lines, as the empty one
    // sends nothing.
    for (const Bytes& value : values) {
        common::Status written = app.write(0, value);
        EXPECT_TRUE(written) << written.error().text();
        if (!value.empty()) {
            expected.push_back("value " + path + " " + hex(value));
        }
    }
    EXPECT_EQ(runUntilLines("value ", expected.size()), expected);
    EXPECT_TRUE(bluez_.standIn().linesStartingWith("bad-signal").empty());

    common::Status outside = app.write(1, values[0]);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().text(), "bluetooth: characteristic is not part of a service");
}

// The Cycling Power service as the program has it: Feature (crank revolution
// data supported), Measurement, Sensor Location (Other).
TEST_F(PeripheralOnStandIn, ExportsEachCharacteristicInOrderWithItsFlagsAndValue) {
    auto exported = ble::Application::exportOn(*conn_, ble::cyclingPowerProfile().service);
    ASSERT_TRUE(exported) << exported.error().text();
    const std::string root = (*exported)->root();
    EXPECT_EQ((*exported)->characteristicCount(), 3u);
    EXPECT_EQ(callAdapter("org.bluez.GattManager1", "RegisterApplication", root), std::nullopt);
    // Char0 and char2 are readable, and each is read once plainly and once at an offset, which
    // makes four lines. The notify-only char1 is not among them.
    ASSERT_EQ(runUntilLines("read-value", 4).size(), 4u);

    const std::string service = root + "/service0";
    EXPECT_EQ(bluez_.standIn().linesStartingWith("objects-in-order "),
              Lines{"objects-in-order " + service + " " + service + "/char0 " + service +
                    "/char1 " + service + "/char2"});
    // Only the last four digits of the first UUID group vary: "2a65" becomes
    // 00002a65-0000-1000-8000-00805f9b34fb.
    auto characteristic = [&](int index, const char* uuid, const char* flags, const char* value) {
        return "object " + service + "/char" + std::to_string(index) +
               " org.bluez.GattCharacteristic1 Flags=as:[" + flags + "] Service=o:" + service +
               " UUID=s:0000" + uuid + "-0000-1000-8000-00805f9b34fb Value=ay:" + value;
    };
    EXPECT_EQ(
        bluez_.standIn().linesStartingWith("object "),
        (Lines{
            "object " + service + " org.bluez.GattService1 Primary=b:true UUID=s:" + cyclingPower,
            characteristic(0, "2a65", "read", "08000000"),
            characteristic(1, "2a63", "notify", ""),
            characteristic(2, "2a5d", "read", "00"),
        }));
    Lines reads = bluez_.standIn().linesStartingWith("read-value");
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, (Lines{
                         "read-value " + service + "/char0 08000000",
                         "read-value " + service + "/char2 00",
                         "read-value-at-offset " + service + "/char0 08000000",
                         "read-value-at-offset " + service + "/char2 00",
                     }));
}

// With a strap passed on, the Heart Rate service follows the Cycling Power
// one: listed after it (bluetoothd gives handles in that order), both
// advertised, and its measurement notified as the last characteristic but one.
TEST_F(PeripheralOnStandIn, ServesTheHeartRateServiceAfterTheCyclingPowerOne) {
    ble::Profile profile = ble::cyclingPowerProfile();
    ble::addHeartRate(profile);
    int ready = 0;
    ble::Peripheral peripheral(*conn_, "hci0", hooks(ready), profile);
    startPeripheral(peripheral, ready);
    const std::string root = testbus::fieldsOf(*runUntilLine("register-application "), 1).at(0);
    const std::string power = root + "/service0";
    const std::string heart = root + "/service1";
    EXPECT_EQ(bluez_.standIn().linesStartingWith("objects-in-order "),
              Lines{"objects-in-order " + power + " " + power + "/char0 " + power + "/char1 " +
                    power + "/char2 " + heart + " " + heart + "/char0 " + heart + "/char1"});
    auto characteristic = [&](const std::string& service, int index, const char* uuid,
                              const char* flags, const char* value) {
        return "object " + service + "/char" + std::to_string(index) +
               " org.bluez.GattCharacteristic1 Flags=as:[" + flags + "] Service=o:" + service +
               " UUID=s:0000" + uuid + "-0000-1000-8000-00805f9b34fb Value=ay:" + value;
    };
    const Lines objects = bluez_.standIn().linesStartingWith("object ");
    // Seven objects are two services with three and two characteristics. The first four belong to
    // the Cycling Power service, so the comparison starts at index 4; asserting the size keeps
    // that iterator in range.
    ASSERT_EQ(objects.size(), 7u);
    EXPECT_EQ(Lines(objects.begin() + 4, objects.end()),
              (Lines{"object " + heart +
                         " org.bluez.GattService1 Primary=b:true UUID=s:0000180d-0000-1000-8000-"
                         "00805f9b34fb",
                     characteristic(heart, 0, "2a37", "notify", ""),
                     characteristic(heart, 1, "2a38", "read", "01")}));
    auto advertisement = runUntilLine("advertisement ");
    ASSERT_TRUE(advertisement);
    // The fields are sorted by name, which puts ServiceUUIDs sixth, after Appearance,
    // Discoverable, LocalName, ManufacturerData and ServiceData.
    EXPECT_EQ(testbus::fieldsOf(*advertisement, 2).at(5),
              "ServiceUUIDs=as:[" + cyclingPower + ",0000180d-0000-1000-8000-00805f9b34fb]");

    // A rate of 142 with one interval of 432 becomes 10 8e b001: the flags, 0x8e, and 0x01b0 with
    // the low byte first. Without an interval the value is shorter and its flags are 00, so 143
    // gives 008f. The power reading in between shows that values of both services leave in the
    // order of the calls.
    peripheral.heartRate({142, 1, {432, 0}});
    peripheral.reading({250, 0});
    peripheral.heartRate({143, 0, {}});
    EXPECT_EQ(runUntilLines("value ", 3), (Lines{"value " + heart + "/char0 108eb001",
                                                 "value " + power + "/char1 2000fa0000000000",
                                                 "value " + heart + "/char0 008f"}));
}

TEST_F(PeripheralOnStandIn, WithoutTheHeartRateServiceAStrapsReadingGoesNowhere) {
    int ready = 0;
    testsupport::StdoutCapture capture;
    ble::Peripheral peripheral(*conn_, "hci0", hooks(ready));
    startPeripheral(peripheral, ready);
    // The heart rate goes first so that the power reading can serve as a marker: once its value
    // has arrived, anything sent for the heart rate would have arrived before it. Without the
    // marker, finding no line could just mean looking too early.
    peripheral.heartRate({142, 1, {432, 0}});
    peripheral.reading({250, 0});
    EXPECT_EQ(runUntilLines("value ", 1).size(), 1u);
    EXPECT_TRUE(bluez_.standIn().linesStartingWith("stray-value").empty());
    for (const std::string& line : testsupport::logMessages(capture.finish())) {
        EXPECT_FALSE(line.starts_with("bt: heart rate")) << line;
    }
}

TEST_F(PeripheralOnStandIn, WriteFailsOnceTheBusIsGone) {
    auto exported = ble::Application::exportOn(*conn_, notifyingService());
    ASSERT_TRUE(exported) << exported.error().text();
    bool ended = false;
    conn_->onEnd([&](const common::Error&) { ended = true; });
    bluez_.stopBus();
    // The loop has to run for the connection to notice that the bus is gone. Only after the end
    // callback are the writes below expected to fail.
    ASSERT_TRUE(runUntil([&] { return ended; }));

    const Bytes value = {0x20, 0x00};
    common::Status first = (*exported)->write(0, value);
    // Writing twice shows that the failure lasts beyond the first attempt.
    common::Status second = (*exported)->write(0, value);
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(first.error().text(), dbus::connectionClosedText);
}

struct AdvertisementCase {
    const char* name;
    ble::AdvertisementOptions options;
    Lines properties;  // as the stand-in read them, sorted by name
};

// Lets GoogleTest show a case by its name in place of its bytes.
void PrintTo(const AdvertisementCase& c, std::ostream* os) {
    *os << c.name;
}

class AdvertisementOnStandIn : public PeripheralOnStandIn,
                               public ::testing::WithParamInterface<AdvertisementCase> {};

TEST_P(AdvertisementOnStandIn, OffersExactlyThePropertiesItsOptionsGive) {
    auto exported = ble::Advertisement::exportOn(*conn_, GetParam().options);
    ASSERT_TRUE(exported) << exported.error().text();
    // Exporting alone tells the adapter nothing, so the test makes the registration call that a
    // Peripheral would otherwise make.
    EXPECT_EQ(callAdapter("org.bluez.LEAdvertisingManager1", "RegisterAdvertisement",
                          (*exported)->path()),
              std::nullopt);
    auto line = runUntilLine("advertisement ");
    ASSERT_TRUE(line);
    // The whole list is compared, so a property offered without its option fails just as a missing
    // one does. The Broadcast case, for instance, must show neither Appearance nor Discoverable.
    EXPECT_EQ(testbus::fieldsOf(*line, 2), GetParam().properties);
}

// The options are given by position: local name, service UUIDs, discoverable, appearance.
// Discoverable changes two properties: it adds its own and turns Type from broadcast to
// peripheral. An appearance of 0 counts as given and is offered as q:0, while without one the
// property is absent. An empty name or UUID list is still offered, as an empty value.
INSTANTIATE_TEST_SUITE_P(
    EachKind, AdvertisementOnStandIn,
    ::testing::Values(
        AdvertisementCase{
            "Broadcast",
            {"Kolvarincranklet", {ble::Uuid::fromShort(0x1818)}},
            {"LocalName=s:Kolvarincranklet", "ManufacturerData=a{qv}:{}", "ServiceData=a{sv}:{}",
             "ServiceUUIDs=as:[" + cyclingPower + "]", "Timeout=q:0", "Type=s:broadcast"}},
        // bluetoothd refuses discoverable flags on a broadcast advertisement.
        AdvertisementCase{
            "DiscoverableIsAPeripheral",
            {"Kolvarincranklet", {ble::Uuid::fromShort(0x1818)}, true},
            {"Discoverable=b:true", "LocalName=s:Kolvarincranklet", "ManufacturerData=a{qv}:{}",
             "ServiceData=a{sv}:{}", "ServiceUUIDs=as:[" + cyclingPower + "]", "Timeout=q:0",
             "Type=s:peripheral"}},
        AdvertisementCase{
            "CyclingPowerSensor",
            ble::cyclingPowerProfile().advertisement,
            {"Appearance=q:1156", "Discoverable=b:true", "LocalName=s:Kolvarincranklet",
             "ManufacturerData=a{qv}:{}", "ServiceData=a{sv}:{}",
             "ServiceUUIDs=as:[" + cyclingPower + "]", "Timeout=q:0", "Type=s:peripheral"}},
        AdvertisementCase{
            "AppearanceWithoutDiscoverable",
            {"", {}, false, 0x0000},
            {"Appearance=q:0", "LocalName=s:", "ManufacturerData=a{qv}:{}", "ServiceData=a{sv}:{}",
             "ServiceUUIDs=as:[]", "Timeout=q:0", "Type=s:broadcast"}}),
    [](const ::testing::TestParamInfo<AdvertisementCase>& param) {
        return std::string(param.param.name);
    });

// One registration of each, one alias; the stack itself refuses the same
// advertisement twice.
TEST_F(PeripheralOnStandIn, RegistersTheAdvertisementAndTheAliasOnce) {
    int ready = 0;
    ble::Peripheral peripheral(*conn_, "hci0", hooks(ready));
    startPeripheral(peripheral, ready);
    EXPECT_EQ(bluez_.standIn().linesStartingWith("register-application ").size(), 1u);
    const Lines registered = bluez_.standIn().linesStartingWith("register-advertisement ");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(bluez_.standIn().linesStartingWith("alias "), Lines{"alias Kolvarincranklet"});
    // Registering the same path again by hand has to be refused, which also shows that the
    // peripheral's own registration is still in force.
    EXPECT_EQ(callAdapter("org.bluez.LEAdvertisingManager1", "RegisterAdvertisement",
                          testbus::fieldsOf(registered[0], 1).at(0)),
              "org.bluez.Error.AlreadyExists");
}

TEST_F(PeripheralOnStandIn, EmptyLocalNameLeavesTheAliasAlone) {
    ble::Profile profile = ble::cyclingPowerProfile();
    profile.advertisement.localName.clear();
    int ready = 0;
    ble::Peripheral peripheral(*conn_, "hci0", hooks(ready), profile);
    startPeripheral(peripheral, ready);
    // Leaving out the alias must not cost the step after it: Discoverable is still set, and
    // exactly once.
    EXPECT_TRUE(bluez_.standIn().linesStartingWith("discoverable true").size() == 1);
    EXPECT_TRUE(bluez_.standIn().linesStartingWith("alias ").empty());
}

// The clock the notifier reads: a fixed step per reading, so that every line
// is known.
struct SteppedClock {
    common::Clock::time_point now{std::chrono::hours(1000)};
    common::Clock::time_point operator()() {
        // The step is taken before the time is returned, so each call gives a time 250 ms after
        // the previous one. The processingTime of 250ms in the logs below is one such step.
        now += std::chrono::milliseconds(250);
        return now;
    }
};

// A reading of the trainer while the first set-up runs waits in one slot;
// one more is dropped, as the queue of one did.
TEST_F(PeripheralOnStandIn, HoldsOneReadingDuringTheFirstSetUpAndDropsTheNext) {
    int ready = 0;
    SteppedClock clock;
    testsupport::StdoutCapture capture;
    // std::ref makes the peripheral read this very clock and not a copy, so clock has to outlive
    // it and is declared first.
    ble::Peripheral peripheral(*conn_, "hci0", hooks(ready), ble::cyclingPowerProfile(),
                               std::ref(clock));
    peripheral.start();
    // The loop has not run since start, so no answer has been handled and both readings fall into
    // the set-up: 100 takes the slot and 200 is dropped.
    peripheral.reading({100, 0});
    peripheral.reading({200, 0});
    ASSERT_TRUE(runUntil([&] { return ready > 0; }));
    const std::string measurement =
        testbus::fieldsOf(*runUntilLine("register-application "), 1).at(0) + "/service0/char1";
    ASSERT_TRUE(runUntilLine("value "));
    const Lines log = testsupport::logMessages(capture.finish());
    // The drop is logged at once, ahead of the advertising line, while the held reading is handled
    // only after advertising has begun. No line mentions 200 watts.
    EXPECT_EQ(log, (Lines{"ant: dropped event, buffer full", "bt: BLE advertising...",
                          "bt: watts: 100  rpm: 0  completedRevs: 0  lastRevTime: 0 "
                          "processingTime: 250ms"}));
    EXPECT_EQ(bluez_.standIn().linesStartingWith("value "),
              Lines{"value " + measurement + " 2000640000000000"});
}

// While bluetoothd is away the readings still turn the crank and are
// counted; while the peripheral registers again one waits in the slot and
// the next are dropped, as the queue of one did; the loop serves on.
TEST_F(PeripheralOnStandIn, TakesReadingsWhileAwayAndWhileRegisteringAgain) {
    int ready = 0;
    std::vector<ble::Absence> waiting;
    SteppedClock clock;
    testsupport::StdoutCapture capture;
    // The hooks are written out here because this test also needs the third one, which records
    // each reason for waiting.
    ble::Peripheral peripheral(*conn_, "hci0",
                               {[](const common::Error& why) { ADD_FAILURE() << why.text(); },
                                [&] { ++ready; },
                                [&](ble::Absence absence) { waiting.push_back(absence); },
                                {}},
                               ble::cyclingPowerProfile(), std::ref(clock));
    startPeripheral(peripheral, ready);
    const std::string measurement =
        testbus::fieldsOf(*runUntilLine("register-application "), 1).at(0) + "/service0/char1";

    ASSERT_TRUE(bluez_.standIn().send("power off\n"));
    // The loop runs until the peripheral itself has noticed the loss of power; until then a
    // reading would not count as one taken while away.
    ASSERT_TRUE(runUntil([&] { return peripheral.phase() == ble::Peripheral::Phase::Waiting; }));
    peripheral.reading({100, 60});
    ASSERT_TRUE(bluez_.standIn().send("power on\n"));
    // Stops at the first phase after Waiting, so that the next readings fall inside the new
    // registration. Running the loop further could complete it, and the slot would no longer come
    // into play.
    ASSERT_TRUE(runUntil([&] { return peripheral.phase() != ble::Peripheral::Phase::Waiting; }));
    EXPECT_EQ(peripheral.phase(), ble::Peripheral::Phase::TakingBackAdvertisement);
    peripheral.reading({100, 60});  // held
    peripheral.reading({100, 60});  // dropped: the slot is full
    peripheral.reading({100, 60});
    peripheral.reading({100, 60});
    // ready stood at 1 after the first start, so 2 means that advertising has begun again.
    ASSERT_TRUE(runUntil([&] { return ready == 2; }));
    peripheral.reading({150, 60});
    // This wait is not given the loop, so it relies on both values having been sent by now.
    ASSERT_EQ(bluez_.standIn().waitForLines("value ", 2).size(), 2u);

    // One entry only: registering again after the power is back does not count as another wait.
    EXPECT_EQ(waiting, std::vector<ble::Absence>{ble::Absence::Unpowered});
    const Lines log = testsupport::logMessages(capture.finish());
    // All six readings are accounted for: one counted while away, one held and sent later, three
    // dropped with a line each, and the last one sent directly.
    EXPECT_EQ(log, (Lines{"bt: BLE advertising...",
                          "bt: adapter hci0 powered off, waiting for it to be powered on",
                          "bt: waiting for Bluetooth, readings dropped so far: 1",
                          "ant: dropped event, buffer full", "ant: dropped event, buffer full",
                          "ant: dropped event, buffer full", "bt: BLE advertising...",
                          "bt: watts: 100  rpm: 60  completedRevs: 0  lastRevTime: 0 "
                          "processingTime: 250ms",
                          "bt: watts: 150  rpm: 60  completedRevs: 1  lastRevTime: 1024 "
                          "processingTime: 250ms"}));
    // The crank turns at 60 rpm from the time base on, by the reading while
    // away, the held one once out and the last: the first revolution
    // completed a second in.
    EXPECT_EQ(bluez_.standIn().linesStartingWith("value "),
              (Lines{"value " + measurement + " 2000640000000000",
                     "value " + measurement + " 2000960001000004"}));
}

}  // namespace
