#pragma once

// The bus and interface names of BlueZ and D-Bus that the peripheral layer uses.
namespace ble {

inline constexpr const char* bluezBusName = "org.bluez";
// The bus daemon's own name, as the sender of what it says itself: no client
// can own it, and the daemon sets every sender.
inline constexpr const char* busDriverName = "org.freedesktop.DBus";
inline constexpr const char* busDriverPath = "/org/freedesktop/DBus";
inline constexpr const char* busDriverInterface = "org.freedesktop.DBus";
inline constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* objectManagerInterface = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* adapterInterface = "org.bluez.Adapter1";
inline constexpr const char* deviceInterface = "org.bluez.Device1";
inline constexpr const char* gattManagerInterface = "org.bluez.GattManager1";
inline constexpr const char* gattServiceInterface = "org.bluez.GattService1";
inline constexpr const char* gattCharacteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr const char* advertisingManagerInterface = "org.bluez.LEAdvertisingManager1";
inline constexpr const char* advertisementInterface = "org.bluez.LEAdvertisement1";

}  // namespace ble
