/*
 * Serves the properties of exported objects to sd-bus and registers those objects on a connection.
 * A single property read and the full a{sv} listing both take their values from the object's own
 * appendProperty, so the two cannot disagree. Registration hands object and slot to the
 * connection, which keeps them until it ends.
 */
#include "ble/exported_object.h"

#include <atomic>
#include <cerrno>

#include "ble/connection.h"

namespace ble {

int getProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                void* userdata, sd_bus_error*) noexcept {
    try {
        return static_cast<ExportedObject*>(userdata)->appendProperty(property, reply);
    } catch (...) {
        return -ENOMEM;
    }
}

// A negative r ends the walk at once and goes back to the caller with containers still open, so
// the message must then be dropped, not sent.
int appendProperties(sd_bus_message* m, const sd_bus_vtable* vtable, ExportedObject& object) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const sd_bus_vtable* v = vtable; r >= 0 && v->type != _SD_BUS_VTABLE_END; ++v) {
        if (v->type != _SD_BUS_VTABLE_PROPERTY && v->type != _SD_BUS_VTABLE_WRITABLE_PROPERTY) {
            continue;
        }
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) {
            r = sd_bus_message_append_basic(m, 's', v->x.property.member);
        }
        if (r >= 0) {
            r = sd_bus_message_open_container(m, 'v', v->x.property.signature);
        }
        if (r >= 0) {
            r = object.appendProperty(v->x.property.member, m);
        }
        // Closes the variant, then its dict entry.
        for (int i = 0; i < 2 && r >= 0; ++i) {
            r = sd_bus_message_close_container(m);
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(m);
    }
    return r;
}

int appendStrings(sd_bus_message* m, const std::vector<std::string>& strings) {
    int r = sd_bus_message_open_container(m, 'a', "s");
    for (const std::string& s : strings) {
        if (r >= 0) {
            r = sd_bus_message_append_basic(m, 's', s.c_str());
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(m);
    }
    return r;
}

int exportObject(Connection& conn, sd_bus* bus, const std::shared_ptr<ExportedObject>& object,
                 const char* interface, const sd_bus_vtable* vtable) {
    sd_bus_slot* rawSlot = nullptr;
    int r = sd_bus_add_object_vtable(bus, &rawSlot, object->path().c_str(), interface, vtable,
                                     object.get());
    if (r < 0) {
        return r;
    }
    // The vtable callbacks get object.get() as userdata, so the object must live at least as long
    // as the slot.
    conn.retain(object, SlotPtr(rawSlot));
    return 0;
}

std::string freshObjectPath(std::string_view kind) {
    // One counter serves every kind: a first call with "service" gives /bridge/service0, and the
    // next call ends in 1 whatever its kind.
    static std::atomic<unsigned> counter{0};
    return "/bridge/" + std::string(kind) + std::to_string(counter.fetch_add(1));
}

}  // namespace ble
