#pragma once

#include <string>
#include <vector>

#include "ble/uuid.h"
#include "common/result.h"

namespace ble {

class Adapter;

struct AdvertisementOptions {
    std::string localName;
    std::vector<Uuid> serviceUUIDs;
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
