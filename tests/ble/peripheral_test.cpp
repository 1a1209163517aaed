/*
 * Checks the Bluetooth wrapper as far as it goes without a bus: operations on unbound or not yet
 * enabled objects, the error for a failed connection, and the text forms of UUIDs and permission
 * bits.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ble/adapter.h"

namespace {

ble::Service notifyingService(ble::Characteristic& handle) {
    // The service holds a pointer to the caller's handle, so the handle has to outlive the use of
    // the service.
    return ble::Service{ble::Uuid::fromShort(0x1818),
                        {{&handle, ble::Uuid::fromShort(0x2A63), {}, ble::permissionNotify}}};
}

using Bytes = std::vector<std::uint8_t>;

TEST(Characteristic, UnboundHandleReportsAnError) {
    ble::Characteristic never;
    const Bytes value = {0x01};
    common::IoResult written = never.write(value);
    ASSERT_TRUE(written.error);
    EXPECT_EQ(written.error->text(), "bluetooth: characteristic is not part of a service");
}

TEST(Peripheral, ReportsTheConnectionErrorWhenNoBusListens) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bridge-test-bus", 1);
    // The address above names a socket that does not exist, so connecting fails with the system's
    // text for a missing file. The variable stays set for later tests in the same process.
    ble::Adapter adapter("hci0");
    auto enabled = adapter.enable();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().text(), "dbus: connect to system bus: No such file or directory");
}

TEST(Peripheral, OperationsBeforeEnableFailCleanly) {
    ble::Adapter adapter("hci0");
    ble::Characteristic handle;
    auto added = adapter.addService(notifyingService(handle));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), "bluetooth: adapter /org/bluez/hci0 is not enabled");
    EXPECT_FALSE(adapter.defaultAdvertisement().configure({"x", {}}));
    EXPECT_FALSE(adapter.defaultAdvertisement().start());
}

TEST(Uuid, ShortNumbersSitInTheBluetoothBaseUuid) {
    EXPECT_EQ(ble::Uuid::fromShort(0x1818).text(), "00001818-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(ble::Uuid::fromShort(0x2A65).text(), "00002a65-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(ble::Uuid::fromShort(0xFFFF).text(), "0000ffff-0000-1000-8000-00805f9b34fb");
}

TEST(PermissionFlags, ListTheSetBitsLowestFirst) {
    using V = std::vector<std::string>;
    EXPECT_EQ(ble::permissionFlags(0), V{});
    EXPECT_EQ(ble::permissionFlags(2), V{"read"});
    EXPECT_EQ(ble::permissionFlags(16), V{"notify"});
    EXPECT_EQ(ble::permissionFlags(0x3F),
              (V{"broadcast", "read", "write-without-response", "write", "notify", "indicate"}));
    // Bits 6 and 7 have no name and are left out without an error, while 0x3F gives all six names
    // in bit order.
    EXPECT_EQ(ble::permissionFlags(0xC0), V{});
}

}  // namespace
