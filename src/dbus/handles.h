#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace dbus {

// Owning handles of the sd-bus objects. Only the loop thread touches them.
// Closes without flushing: a peer that stopped reading must not hold up the owner.
struct BusCloser {
    void operator()(sd_bus* bus) const noexcept { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// A registration on the bus (an exported object, a match, a call waiting for
// its reply): dropping it ends the registration, and its callback never runs
// after that.
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// An sd_bus_error that frees its strings.
class BusErrorBuffer {
  public:
    BusErrorBuffer() = default;
    ~BusErrorBuffer() { sd_bus_error_free(&error_); }
    BusErrorBuffer(const BusErrorBuffer&) = delete;
    BusErrorBuffer& operator=(const BusErrorBuffer&) = delete;

    sd_bus_error* get() noexcept { return &error_; }

  private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

}  // namespace dbus
