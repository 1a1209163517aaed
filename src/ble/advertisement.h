#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ble/uuid.h"
#include "common/result.h"
#include "dbus/handles.h"

namespace dbus {
class Connection;
}

namespace ble {

struct AdvertisementOptions {
    std::string localName;
    std::vector<Uuid> serviceUUIDs;
    // Connectable and LE General Discoverable, whatever the adapter's own
    // Discoverable says (type "peripheral": bluetoothd gives a "broadcast"
    // advertisement no discoverable flags); else a "broadcast" one.
    bool discoverable = false;
    std::optional<std::uint16_t> appearance = std::nullopt;  // GAP Appearance, when there is one
};

// BlueZ sends the local name in the scan response, whose 31 bytes hold its
// length and type and then the name; a longer one goes out cut short, as a
// shortened name. The advertising data (flags, the service UUIDs, the
// appearance) has room to spare either way.
inline constexpr std::size_t maxLocalNameBytes = 31 - 2;

// Why name cannot be the local name, or empty: it must be printable UTF-8
// (what D-Bus carries and apps show) of at most maxLocalNameBytes bytes.
std::string localNameProblem(std::string_view name);

class AdvertisementObject;

// The advertisement object served on a connection, at a path of its own:
// exactly the properties BlueZ reads off an advertisement, no methods. Loop
// thread only; the connection must outlive it.
class Advertisement {
  public:
    // Fails with "dbus: export <path>: <reason>".
    static common::Result<std::unique_ptr<Advertisement>> exportOn(
        dbus::Connection& conn, const AdvertisementOptions& options);
    ~Advertisement();
    Advertisement(const Advertisement&) = delete;
    Advertisement& operator=(const Advertisement&) = delete;

    const std::string& path() const noexcept;

  private:
    Advertisement() = default;

    std::unique_ptr<AdvertisementObject> object_;
    dbus::SlotPtr slot_;  // declared last: unexported before the object goes
};

}  // namespace ble
