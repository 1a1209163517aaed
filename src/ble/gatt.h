#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ble/uuid.h"
#include "common/result.h"
#include "dbus/handles.h"

namespace dbus {
class Connection;
}

// The GATT objects of the peripheral. Error policy: every operation returns
// its error (texts as the program reports them); nothing here logs.
namespace ble {

// Bits of a characteristic's permission set. The stack's flag strings follow
// the bit order.
enum CharacteristicPermission : std::uint8_t {
    permissionBroadcast = 1U << 0,
    permissionRead = 1U << 1,
    permissionWriteWithoutResponse = 1U << 2,
    permissionWrite = 1U << 3,
    permissionNotify = 1U << 4,
    permissionIndicate = 1U << 5,
};

// The flag strings of the set bits, lowest bit first.
std::vector<std::string> permissionFlags(std::uint8_t permissions);

struct CharacteristicConfig {
    Uuid uuid;
    std::vector<std::uint8_t> value;
    std::uint8_t permissions = 0;
};

struct Service {
    Uuid uuid;
    std::vector<CharacteristicConfig> characteristics;
};

class ServiceObject;
class CharacteristicObject;

// One GATT application served on a connection: an object manager at its
// root (the path RegisterApplication takes), the primary services below it at
// root/service<k> and their characteristics below them, root/service<k>/char<i>,
// in the order given. Loop thread only; the connection must outlive it.
class Application {
  public:
    // Fails with "dbus: export <path>: <reason>".
    static common::Result<std::unique_ptr<Application>> exportOn(dbus::Connection& conn,
                                                                 const Service& service);
    static common::Result<std::unique_ptr<Application>> exportOn(dbus::Connection& conn,
                                                                 std::span<const Service> services);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    const std::string& root() const noexcept { return root_; }
    std::size_t characteristicCount() const noexcept { return characteristics_.size(); }

    // Characteristics count through the services in order: the second
    // service's first one follows the first service's last.
    // Replaces the value of characteristic index and announces it with
    // PropertiesChanged; no call to the stack. Zero bytes change and announce
    // nothing. Fails once the connection has ended.
    common::Status write(std::size_t index, std::span<const std::uint8_t> value);

  private:
    Application(dbus::Connection& conn, std::string root);

    dbus::Connection& conn_;
    std::string root_;
    std::vector<std::unique_ptr<ServiceObject>> services_;
    std::vector<std::unique_ptr<CharacteristicObject>> characteristics_;
    std::vector<dbus::SlotPtr> slots_;  // declared last: unexported before the objects go
};

}  // namespace ble
