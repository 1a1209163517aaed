#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Internal to the peripheral layer: what every object it serves on the bus shares.
namespace ble {

class Connection;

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

}  // namespace ble
