#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ble/advertisement.h"
#include "ble/stack_watch.h"
#include "ble/uuid.h"
#include "common/result.h"
#include "common/stream.h"

// The Bluetooth LE peripheral layer over BlueZ on the system bus. Error
// policy: every operation returns its error (texts as the program reports
// them); nothing here logs, throws or ends the process.
namespace ble {

class Connection;
class CharacteristicObject;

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

// The program's handle of one characteristic: created empty, bound when its
// service is added. Thread-safe: write() (from one thread at a time).
class Characteristic {
  public:
    // Replaces the value and announces it with PropertiesChanged; no call to
    // the stack. Zero bytes change and announce nothing. Fails only once the
    // bus connection is closed (or when the handle was never bound).
    common::IoResult write(std::span<const std::uint8_t> value);

    std::uint8_t permissions() const noexcept { return permissions_; }

  private:
    friend class Adapter;
    std::shared_ptr<CharacteristicObject> object_;
    std::uint8_t permissions_ = 0;
};

struct CharacteristicConfig {
    Characteristic* handle = nullptr;  // none when the program never writes it
    Uuid uuid;
    std::vector<std::uint8_t> value;
    std::uint8_t permissions = 0;
};

struct Service {
    Uuid uuid;
    std::vector<CharacteristicConfig> characteristics;
};

// One BlueZ adapter, such as hci0 at /org/bluez/hci0. Making one does no I/O.
// Belongs to the thread or fiber that sets it up; the bus connection's loop
// (that of the caller, in the program the main loop) answers the stack's
// calls on the exported objects.
class Adapter {
  public:
    explicit Adapter(std::string id);
    ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    // Connects to the system bus (once) and reads the adapter's address, which
    // proves that the adapter exists. Changes no setting of the adapter.
    common::Status enable();
    // Exports the service (as the application root) and its characteristics,
    // binds their handles and registers the application with the stack.
    common::Status addService(const Service& service);
    // Created on first use, then the same one.
    Advertisement& defaultAdvertisement();

    // Follows the stack and the adapter (see StackWatch); the hooks run in
    // callbacks of the bus connection's loop, where they must not wait. Once,
    // after enable().
    common::Status watchStack(StackWatchHooks hooks);
    // As last seen; all true before watchStack(). Any thread.
    StackState stackState() const;
    // Grows with every change of stackState(). Any thread, lock-free.
    std::uint64_t stackVersion() const noexcept { return watch_ ? watch_->version() : 0; }
    // Makes the registrations of the set-up again, in its order and with the
    // objects already exported, for a stack that lost them: reads the
    // address, registers each application, sets the alias, registers the
    // advertisement and makes the adapter discoverable. Where the adapter
    // object stayed (powered off and on) the old registrations are taken
    // back first. Errors read as those of the set-up.
    common::Status registerAgain();
    // See Connection::onEnd. After enable().
    void onConnectionEnd(std::function<void(const common::Error&)> handler);

    const std::string& id() const noexcept { return id_; }
    const std::string& objectPath() const noexcept { return path_; }
    const std::string& address() const noexcept { return address_; }
    // The bus connection once enabled, else null.
    const std::shared_ptr<Connection>& connection() const noexcept { return conn_; }

  private:
    friend class Advertisement;
    common::Status readAddress();
    common::Status registerApplication(const std::string& root);
    void unregisterAll();

    std::string id_;
    std::string path_;
    std::string address_;
    std::shared_ptr<Connection> conn_;
    std::shared_ptr<StackWatch> watch_;
    std::vector<std::string> applications_;  // roots registered with the stack
    std::uint64_t registeredAt_ = 0;         // the stack's adapter losses when last registered
    std::unique_ptr<Advertisement> advertisement_;
};

}  // namespace ble
