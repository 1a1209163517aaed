#pragma once

// The names of the bus daemon and of the standard interfaces.
namespace dbus {

// The bus daemon's own name, as the sender of what it says itself: no client
// can own it, and the daemon sets every sender.
inline constexpr const char* busDriverName = "org.freedesktop.DBus";
inline constexpr const char* busDriverPath = "/org/freedesktop/DBus";
inline constexpr const char* busDriverInterface = "org.freedesktop.DBus";
inline constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* objectManagerInterface = "org.freedesktop.DBus.ObjectManager";

}  // namespace dbus
