#pragma once

#include <systemd/sd-bus.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "dbus/handles.h"

namespace dbus {

class Connection;

// An object served on the bus; its properties are read on the loop thread.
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

int appendStrings(sd_bus_message* message, const std::vector<std::string>& strings);

// Serves the vtable at the object's path until the slot goes; the object must
// outlive the slot. Fails with "dbus: export <path>: <reason>".
common::Result<SlotPtr> exportObject(Connection& conn, ExportedObject& object,
                                     const char* interface, const sd_bus_vtable* vtable);

// A path that no object of this process has used yet, such as "/bridge/app0".
// Loop thread only.
std::string freshObjectPath(std::string_view kind);

}  // namespace dbus
