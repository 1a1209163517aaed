#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ble/adapter.h"
#include "ble/connection.h"
#include "private_bluez.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

ble::Service notifyingService(ble::Characteristic& handle) {
    return ble::Service{ble::Uuid::fromShort(0x1818),
                        {{&handle, ble::Uuid::fromShort(0x2A63), {}, ble::permissionNotify}}};
}

class PeripheralOnStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto missing = testbus::PrivateBluez::missingComponent()) {
            GTEST_SKIP() << *missing;
        }
        ASSERT_TRUE(bluez_.start());
    }

    // The path of the registered application root, as the stand-in saw it.
    std::string applicationRoot() {
        auto line = bluez_.standIn().waitForLine("register-application ");
        return line ? line->substr(std::string("register-application ").size()) : "";
    }

    testbus::PrivateBluez bluez_;
};

TEST_F(PeripheralOnStandIn, EnableReadsTheAdapterAddress) {
    ble::Adapter adapter("hci0");
    ASSERT_TRUE(adapter.enable());
    EXPECT_EQ(adapter.address(), "00:1A:7D:DA:71:13");
    EXPECT_EQ(adapter.objectPath(), "/org/bluez/hci0");
}

TEST_F(PeripheralOnStandIn, AnnouncesEveryWrittenValueOnceAndInOrder) {
    ble::Adapter adapter("hci0");
    ASSERT_TRUE(adapter.enable());
    ble::Characteristic measurement;
    auto added = adapter.addService(notifyingService(measurement));
    ASSERT_TRUE(added) << added.error().text();
    const std::string path = applicationRoot() + "/char0";
    EXPECT_EQ(measurement.permissions(), ble::permissionNotify);

    const std::vector<Bytes> values = {
        {0x20, 0x00, 0xFA, 0x00, 0x0A, 0x00, 0x00, 0x28},
        {0x20, 0x00, 0xFA, 0x00, 0x0A, 0x00, 0x00, 0x28},  // the same again is sent again
        {},                                                // nothing changes, nothing is sent
        {0x01},
        {0x20, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x70, 0x11},
        {0xFF, 0xEE, 0xDD},  // last: once it is there, nothing else is still on its way
    };
    std::vector<std::string> expected;
    for (const Bytes& value : values) {
        common::IoResult written = measurement.write(value);
        EXPECT_FALSE(written.error) << written.error->text();
        EXPECT_EQ(written.count, value.size());
        if (!value.empty()) {
            expected.push_back("value " + path + " " + hex(value));
        }
    }
    EXPECT_EQ(bluez_.standIn().waitForLines("value ", expected.size()), expected);
    ASSERT_TRUE(bluez_.standIn().waitForLine("set-value "));
    EXPECT_EQ(bluez_.standIn().linesStartingWith("value "), expected);
    EXPECT_TRUE(bluez_.standIn().linesStartingWith("bad-signal").empty());
}

// The Cycling Power service as the program has it: Feature (crank revolution
// data supported), Measurement, Sensor Location (Other).
TEST_F(PeripheralOnStandIn, ExportsEachCharacteristicInOrderWithItsFlagsAndValue) {
    ble::Adapter adapter("hci0");
    ASSERT_TRUE(adapter.enable());
    ble::Characteristic measurement;
    auto added = adapter.addService(ble::Service{
        ble::Uuid::fromShort(0x1818),
        {
            {nullptr, ble::Uuid::fromShort(0x2A65), {0x08, 0x00, 0x00, 0x00}, ble::permissionRead},
            {&measurement, ble::Uuid::fromShort(0x2A63), {}, ble::permissionNotify},
            {nullptr, ble::Uuid::fromShort(0x2A5D), {0x00}, ble::permissionRead},
        },
    });
    ASSERT_TRUE(added) << added.error().text();
    const std::string root = applicationRoot();
    ASSERT_EQ(bluez_.standIn().waitForLines("read-value", 4).size(), 4u);

    auto characteristic = [&](int index, const char* uuid, const char* flags, const char* value) {
        return "object " + root + "/char" + std::to_string(index) +
               " org.bluez.GattCharacteristic1 Flags=as:[" + flags + "] Service=o:" + root +
               " UUID=s:0000" + uuid + "-0000-1000-8000-00805f9b34fb Value=ay:" + value;
    };
    EXPECT_EQ(bluez_.standIn().linesStartingWith("object "),
              (std::vector<std::string>{
                  "object " + root +
                      " org.bluez.GattService1 Primary=b:true "
                      "UUID=s:00001818-0000-1000-8000-00805f9b34fb",
                  characteristic(0, "2a65", "read", "08000000"),
                  characteristic(1, "2a63", "notify", ""),
                  characteristic(2, "2a5d", "read", "00"),
              }));
    std::vector<std::string> reads = bluez_.standIn().linesStartingWith("read-value");
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, (std::vector<std::string>{
                         "read-value " + root + "/char0 08000000",
                         "read-value " + root + "/char2 00",
                         "read-value-at-offset " + root + "/char0 08000000",
                         "read-value-at-offset " + root + "/char2 00",
                     }));
}

TEST_F(PeripheralOnStandIn, WriteFailsOnceTheBusIsGone) {
    ble::Adapter adapter("hci0");
    ASSERT_TRUE(adapter.enable());
    ble::Characteristic measurement;
    ASSERT_TRUE(adapter.addService(notifyingService(measurement)));
    bluez_.stopBus();

    const Bytes value = {0x20, 0x00};
    common::IoResult first = measurement.write(value);
    common::IoResult second = measurement.write(value);
    ASSERT_TRUE(first.error);
    ASSERT_TRUE(second.error);
    EXPECT_EQ(first.count, 0u);
}

TEST_F(PeripheralOnStandIn, AdvertisementIsConfiguredAndStartedOnlyOnce) {
    ble::Adapter adapter("hci0");
    ASSERT_TRUE(adapter.enable());
    ble::Advertisement& advertisement = adapter.defaultAdvertisement();
    EXPECT_EQ(&advertisement, &adapter.defaultAdvertisement());
    ASSERT_TRUE(advertisement.configure({"Kolvarincranklet", {ble::Uuid::fromShort(0x1818)}}));
    ASSERT_TRUE(advertisement.start());

    auto again = advertisement.configure({"Other", {}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "bluetooth: advertisement is already started");
    // The stack itself refuses the same advertisement twice.
    auto restarted = advertisement.start();
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().text(), "bluetooth: advertisement is already started");
    EXPECT_EQ(bluez_.standIn().waitForLines("register-advertisement ", 2).size(), 2u);
    EXPECT_EQ(bluez_.standIn().linesStartingWith("alias "),
              std::vector<std::string>{"alias Kolvarincranklet"});
}

struct AdvertisementCase {
    const char* name;
    ble::AdvertisementOptions options;
    std::vector<std::string> properties;  // as the stand-in read them, sorted by name
};

void PrintTo(const AdvertisementCase& c, std::ostream* os) {
    *os << c.name;
}

class AdvertisementOnStandIn : public PeripheralOnStandIn,
                               public ::testing::WithParamInterface<AdvertisementCase> {};

TEST_P(AdvertisementOnStandIn, OffersExactlyThePropertiesItsOptionsGive) {
    ble::Adapter adapter("hci0");
    ASSERT_TRUE(adapter.enable());
    ble::Advertisement& advertisement = adapter.defaultAdvertisement();
    ASSERT_TRUE(advertisement.configure(GetParam().options));
    auto started = advertisement.start();
    ASSERT_TRUE(started) << started.error().text();

    auto line = bluez_.standIn().waitForLine("advertisement ");
    ASSERT_TRUE(line);
    EXPECT_EQ(testbus::fieldsOf(*line, 2), GetParam().properties);
}

const std::string cyclingPower = "00001818-0000-1000-8000-00805f9b34fb";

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
            {"Kolvarincranklet", {ble::Uuid::fromShort(0x1818)}, true, 0x0484},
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

TEST_F(PeripheralOnStandIn, EmptyLocalNameLeavesTheAliasAlone) {
    ble::Adapter adapter("hci0");
    ASSERT_TRUE(adapter.enable());
    ASSERT_TRUE(adapter.defaultAdvertisement().configure({"", {ble::Uuid::fromShort(0x1818)}}));
    ASSERT_TRUE(adapter.defaultAdvertisement().start());
    ASSERT_TRUE(bluez_.standIn().waitForLine("discoverable true"));
    EXPECT_TRUE(bluez_.standIn().linesStartingWith("alias ").empty());
}

struct ConnectionEnd {
    const char* name;
    std::function<void(testbus::PrivateBluez&, ble::Connection&)> end;
    std::string text;
};

void PrintTo(const ConnectionEnd& end, std::ostream* os) {
    *os << end.name;
}

class ConnectionEndsOnStandIn : public PeripheralOnStandIn,
                                public ::testing::WithParamInterface<ConnectionEnd> {};

TEST_P(ConnectionEndsOnStandIn, TellsItsOwnerOnceAndFailsLaterCallsWithTheSameText) {
    auto opened = ble::Connection::openSystemBus();
    ASSERT_TRUE(opened) << opened.error().text();
    std::shared_ptr<ble::Connection> conn = *opened;
    std::mutex mu;
    std::condition_variable told;
    std::vector<std::string> reasons;
    conn->onEnd([&](const common::Error& why) {
        std::lock_guard lock(mu);
        reasons.push_back(why.text());
        told.notify_all();
    });
    GetParam().end(bluez_, *conn);
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(
            told.wait_for(lock, std::chrono::seconds(10), [&] { return !reasons.empty(); }));
    }
    std::string late;
    conn->onEnd([&](const common::Error& why) { late = why.text(); });
    EXPECT_EQ(late, GetParam().text);
    auto error = conn->call(
        {"org.bluez", "/org/bluez/hci0", "org.freedesktop.DBus.Properties", "Get"},
        [](sd_bus_message* m) {
            return sd_bus_message_append(m, "ss", "org.bluez.Adapter1", "Address");
        },
        [](sd_bus_message*) { return 0; });
    ASSERT_TRUE(error);
    conn.reset();
    EXPECT_EQ(reasons, std::vector<std::string>{GetParam().text});
}

INSTANTIATE_TEST_SUITE_P(EachWay, ConnectionEndsOnStandIn,
                         ::testing::Values(ConnectionEnd{"BusGoesAway",
                                                         [](testbus::PrivateBluez& bluez,
                                                            ble::Connection&) { bluez.stopBus(); },
                                                         ble::busLostText},
                                           ConnectionEnd{
                                               "LoopEndsByItself",
                                               [](testbus::PrivateBluez&, ble::Connection& conn) {
                                                   conn.invoke([](sd_bus* bus) {
                                                       sd_event_exit(sd_bus_get_event(bus), 0);
                                                   });
                                               },
                                               "dbus: event loop ended"}),
                         [](const ::testing::TestParamInfo<ConnectionEnd>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
