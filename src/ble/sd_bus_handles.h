#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <memory>

namespace ble {

// Owning handles of the sd-bus and sd-event objects. While a bus is attached
// to a loop, only that loop's thread touches them.
// Closes without flushing: a peer that stopped reading must not hold up the owner.
struct BusCloser {
    void operator()(sd_bus* bus) const noexcept { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct EventSourceUnref {
    void operator()(sd_event_source* source) const noexcept {
        sd_event_source_disable_unref(source);
    }
};
using EventSourcePtr = std::unique_ptr<sd_event_source, EventSourceUnref>;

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

}  // namespace ble
