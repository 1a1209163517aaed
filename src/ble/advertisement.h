#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
