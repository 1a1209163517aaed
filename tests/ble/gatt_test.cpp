/*
 * Checks two text forms: a 16-bit UUID written out in full, and permission bits given as a list of
 * names.
 */
#include "ble/gatt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ble/uuid.h"

namespace {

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
    // Bits 0 to 5 have names, bit 0 being broadcast and bit 5 indicate.
    EXPECT_EQ(ble::permissionFlags(0x3F),
              (V{"broadcast", "read", "write-without-response", "write", "notify", "indicate"}));
    // Bits 6 and 7 have no name and are left out without an error.
    EXPECT_EQ(ble::permissionFlags(0xC0), V{});
}

}  // namespace
