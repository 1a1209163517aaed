#pragma once

#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ble/connection.h"
#include "common/stream.h"

// Internal to the peripheral layer: the objects it serves on the bus.
namespace ble {

inline constexpr const char* bluezBusName = "org.bluez";
inline constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* objectManagerInterface = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* adapterInterface = "org.bluez.Adapter1";
inline constexpr const char* gattManagerInterface = "org.bluez.GattManager1";
inline constexpr const char* gattServiceInterface = "org.bluez.GattService1";
inline constexpr const char* gattCharacteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr const char* advertisingManagerInterface = "org.bluez.LEAdvertisingManager1";
inline constexpr const char* advertisementInterface = "org.bluez.LEAdvertisement1";

// An object the connection serves. Its properties are read on the loop thread.
class ExportedObject {
  public:
    explicit ExportedObject(std::string path) : path_(std::move(path)) {}
    virtual ~ExportedObject() = default;
    ExportedObject(const ExportedObject&) = delete;
    ExportedObject& operator=(const ExportedObject&) = delete;

    const std::string& path() const noexcept { return path_; }
    // Appends the bare value of one property named in the object's vtable.
    virtual int appendProperty(std::string_view name, sd_bus_message* message) = 0;

  private:
    std::string path_;
};

// The property getter of every vtable here: userdata is the ExportedObject.
int getProperty(sd_bus* bus, const char* path, const char* interface, const char* property,
                sd_bus_message* reply, void* userdata, sd_bus_error* error) noexcept;

// Appends a{sv} with every property the vtable lists, in its order.
int appendProperties(sd_bus_message* message, const sd_bus_vtable* vtable, ExportedObject& object);

int appendStrings(sd_bus_message* message, const std::vector<std::string>& strings);

// Registers the vtable at the object's path; the connection keeps both. Loop thread only.
int exportObject(Connection& conn, sd_bus* bus, const std::shared_ptr<ExportedObject>& object,
                 const char* interface, const sd_bus_vtable* vtable);

// A path that no object of this process has used yet, such as "/bridge/service0".
std::string freshObjectPath(std::string_view kind);

class CharacteristicObject final : public ExportedObject {
  public:
    CharacteristicObject(std::string path, std::string uuid, std::string servicePath,
                         std::vector<std::string> flags, std::vector<std::uint8_t> value,
                         std::weak_ptr<Connection> conn);

    int appendProperty(std::string_view name, sd_bus_message* message) override;
    int appendValue(sd_bus_message* message) const;
    common::IoResult write(std::span<const std::uint8_t> bytes);

    static const sd_bus_vtable vtable[];

  private:
    int emitValueChanged(sd_bus* bus) const;  // with mu_ held

    std::string uuid_;
    std::string servicePath_;
    std::vector<std::string> flags_;
    std::weak_ptr<Connection> conn_;
    // Handlers read under a shared lock; a write stores and announces under an exclusive one.
    mutable std::shared_mutex mu_;
    std::vector<std::uint8_t> value_;
};

}  // namespace ble
