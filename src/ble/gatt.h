#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ble/exported_object.h"
#include "common/stream.h"

// Internal to the peripheral layer: the GATT objects of one application.
namespace ble {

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

// The application root: the service object, whose ObjectManager lists itself
// and its characteristics.
class ServiceObject final : public ExportedObject {
  public:
    ServiceObject(std::string path, std::string uuid)
        : ExportedObject(std::move(path)), uuid_(std::move(uuid)) {}

    int appendProperty(std::string_view name, sd_bus_message* message) override;
    int replyManagedObjects(sd_bus_message* call);

    static const sd_bus_vtable vtable[];
    std::vector<std::shared_ptr<CharacteristicObject>> characteristics;

  private:
    std::string uuid_;
};

// Exports the root with its ObjectManager and every characteristic; on a
// failure failedPath names the object that failed. Loop thread only.
int exportApplication(Connection& conn, sd_bus* bus, const std::shared_ptr<ServiceObject>& root,
                      std::string& failedPath);

}  // namespace ble
