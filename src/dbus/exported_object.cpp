/*
 * Serves objects on the bus through sd-bus vtables. exportObject hands over the object's address
 * as userdata; getProperty casts that pointer back and lets the object append the value itself.
 */
#include "dbus/exported_object.h"

#include <cerrno>

#include "dbus/connection.h"

namespace dbus {

int getProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                void* userdata, sd_bus_error*) noexcept {
    try {
        return static_cast<ExportedObject*>(userdata)->appendProperty(property, reply);
    } catch (...) {
        // An exception must not unwind into sd-bus, which is C, so it turns into a negative errno.
        return -ENOMEM;
    }
}

int appendStrings(sd_bus_message* m, const std::vector<std::string>& strings) {
    int r = sd_bus_message_open_container(m, 'a', "s");
    for (const std::string& s : strings) {
        // The first failure sticks: later strings and the close are skipped and that code is
        // returned. No strings gives an empty array.
        if (r >= 0) {
            r = sd_bus_message_append_basic(m, 's', s.c_str());
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(m);
    }
    return r;
}

common::Result<SlotPtr> exportObject(Connection& conn, ExportedObject& object,
                                     const char* interface, const sd_bus_vtable* vtable) {
    sd_bus_slot* rawSlot = nullptr;
    if (int r = sd_bus_add_object_vtable(conn.bus(), &rawSlot, object.path().c_str(), interface,
                                         vtable, &object);
        r < 0) {
        return common::Error("dbus: export " + object.path() + ": " + errnoText(r));
    }
    return SlotPtr(rawSlot);
}

std::string freshObjectPath(std::string_view kind) {
    static unsigned counter = 0;
    // One counter serves all kinds: "app" and then "dev" give /bridge/app0 and /bridge/dev1.
    return "/bridge/" + std::string(kind) + std::to_string(counter++);
}

}  // namespace dbus
