#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ble/uuid.h"
#include "common/result.h"

namespace ble {

class Adapter;

struct AdvertisementOptions {
    std::string localName;
    std::vector<Uuid> serviceUUIDs;
    // Connectable and LE General Discoverable, whatever the adapter's own
    // Discoverable says (type "peripheral": bluetoothd gives a "broadcast"
    // advertisement no discoverable flags); else a "broadcast" one.
    bool discoverable = false;
    std::optional<std::uint16_t> appearance = std::nullopt;  // GAP Appearance, when there is one
};

// The adapter's one advertisement. Belongs to the thread that set up the adapter.
class Advertisement {
  public:
    explicit Advertisement(Adapter& adapter) : adapter_(adapter) {}

    // Exports the advertisement object and sets the adapter's alias to the
    // local name (when there is one).
    common::Status configure(const AdvertisementOptions& options);
    // Registers the advertisement and makes the adapter discoverable.
    common::Status start();

  private:
    friend class Adapter;
    common::Status setAlias();
    common::Status registerAndShow();

    Adapter& adapter_;
    std::string path_;
    std::string localName_;
    bool started_ = false;
};

}  // namespace ble
