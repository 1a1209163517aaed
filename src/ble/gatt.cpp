/*
 * Publishes one GATT service with its characteristics on the bus and announces new characteristic
 * values. exportApplication registers the root, its GetManagedObjects callback and then each
 * characteristic; from there sd-bus calls the handlers on the loop's thread. A local write() goes
 * the other way: it is handed to that thread, replaces the value and emits PropertiesChanged under
 * one exclusive lock. ReadValue, property reads and the object listing all take the value through
 * appendValue, under the shared lock.
 */
#include "ble/gatt.h"

#include <cerrno>
#include <mutex>

#include "ble/bluez_names.h"
#include "ble/connection.h"

namespace ble {

namespace {

// Writes one object as path, then a list of interfaces that here has a single element, then that
// interface's properties. The signatures nest: each container opened must match the part of the
// enclosing signature it stands for, or sd-bus refuses it.
int appendManagedObject(sd_bus_message* m, ExportedObject& object, const char* interface,
                        const sd_bus_vtable* vtable) {
    int r = sd_bus_message_open_container(m, 'e', "oa{sa{sv}}");
    if (r >= 0) {
        r = sd_bus_message_append_basic(m, 'o', object.path().c_str());
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(m, 'a', "{sa{sv}}");
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(m, 'e', "sa{sv}");
    }
    if (r >= 0) {
        r = sd_bus_message_append_basic(m, 's', interface);
    }
    if (r >= 0) {
        r = appendProperties(m, vtable, object);
    }
    // Three containers are still open: the interface entry, the interface array and the object
    // entry. appendProperties has closed its own.
    for (int i = 0; i < 3 && r >= 0; ++i) {
        r = sd_bus_message_close_container(m);
    }
    return r;
}

// sd-bus offers no vtable for ObjectManager, so a plain object callback
// answers GetManagedObjects before the vtables see it.
int onApplicationMessage(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept {
    if (!sd_bus_message_is_method_call(m, objectManagerInterface, "GetManagedObjects")) {
        return 0;  // the vtables answer the rest
    }
    try {
        return static_cast<ServiceObject*>(static_cast<ExportedObject*>(userdata))
            ->replyManagedObjects(m);
    } catch (...) {
        // sd-bus is C code and this callback is noexcept, so an exception must end here; the
        // negative return becomes an error reply to the caller.
        return -ENOMEM;
    }
}

// exportObject registers an ExportedObject pointer as userdata, so the void pointer goes back to
// that type before the downcast. Use it only from handlers in the characteristic vtable.
CharacteristicObject& characteristicOf(void* userdata) {
    return static_cast<CharacteristicObject&>(*static_cast<ExportedObject*>(userdata));
}

// Options (offset, device, link, mtu, ...) do not matter: the whole value is the answer.
int onReadValue(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept {
    try {
        sd_bus_message* rawReply = nullptr;
        int r = sd_bus_message_new_method_return(m, &rawReply);
        // Takes ownership before r is looked at, so the reply is released on every way out; a null
        // pointer is left alone.
        MessagePtr reply(rawReply);
        if (r >= 0) {
            r = characteristicOf(userdata).appendValue(reply.get());
        }
        if (r >= 0) {
            // With no bus given, sd-bus sends on the bus the message belongs to.
            r = sd_bus_send(nullptr, reply.get(), nullptr);
        }
        // A positive return tells sd-bus that the call has been answered.
        return r < 0 ? r : 1;
    } catch (...) {
        return -ENOMEM;
    }
}

// No characteristic here takes writes; the bytes are dropped.
int onWriteValue(sd_bus_message* m, void*, sd_bus_error*) noexcept {
    // The empty reply reports success to the caller, while the value stays what write() stored
    // last.
    return sd_bus_reply_method_return(m, "");
}

}  // namespace

// The signatures here must match what appendProperty writes, because appendProperties opens each
// variant with them.
const sd_bus_vtable ServiceObject::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Primary", "b", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

int ServiceObject::appendProperty(std::string_view name, sd_bus_message* message) {
    if (name == "UUID") {
        return sd_bus_message_append_basic(message, 's', uuid_.c_str());
    }
    if (name == "Primary") {
        // sd-bus reads a 'b' argument through a pointer to int, so a bool would not do.
        int primary = 1;
        return sd_bus_message_append_basic(message, 'b', &primary);
    }
    return -ENOENT;
}

// Lists the service first and then its characteristics in vector order, so a service with two
// characteristics answers with three entries. After a failed step the remaining ones are skipped,
// and the unfinished reply is dropped without being sent.
int ServiceObject::replyManagedObjects(sd_bus_message* call) {
    sd_bus_message* rawReply = nullptr;
    int r = sd_bus_message_new_method_return(call, &rawReply);
    MessagePtr reply(rawReply);
    if (r >= 0) {
        r = sd_bus_message_open_container(reply.get(), 'a', "{oa{sa{sv}}}");
    }
    if (r >= 0) {
        r = appendManagedObject(reply.get(), *this, gattServiceInterface, vtable);
    }
    for (const auto& characteristic : characteristics) {
        if (r >= 0) {
            r = appendManagedObject(reply.get(), *characteristic, gattCharacteristicInterface,
                                    CharacteristicObject::vtable);
        }
    }
    if (r >= 0) {
        r = sd_bus_message_close_container(reply.get());
    }
    if (r >= 0) {
        r = sd_bus_send(nullptr, reply.get(), nullptr);
    }
    return r < 0 ? r : 1;
}

int exportApplication(Connection& conn, sd_bus* bus, const std::shared_ptr<ServiceObject>& root,
                      std::string& failedPath) {
    // Set before each registration is tried, so a failing step leaves the path of its own object
    // here. Objects registered before the failure stay with the connection until it ends.
    failedPath = root->path();
    int r = exportObject(conn, bus, root, gattServiceInterface, ServiceObject::vtable);
    if (r < 0) {
        return r;
    }
    sd_bus_slot* rawSlot = nullptr;
    // A second registration at the root's path, next to its vtable. It has its own slot, so the
    // root is retained once more.
    r = sd_bus_add_object(bus, &rawSlot, root->path().c_str(), onApplicationMessage, root.get());
    if (r < 0) {
        return r;
    }
    conn.retain(root, SlotPtr(rawSlot));
    for (const auto& characteristic : root->characteristics) {
        failedPath = characteristic->path();
        r = exportObject(conn, bus, characteristic, gattCharacteristicInterface,
                         CharacteristicObject::vtable);
        if (r < 0) {
            return r;
        }
    }
    return 0;
}

const sd_bus_vtable CharacteristicObject::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Service", "o", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Flags", "as", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Value", "ay", getProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("ReadValue", "a{sv}", "ay", onReadValue, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("WriteValue", "aya{sv}", "", onWriteValue, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// The connection retains its exported characteristics, so conn is held weakly; a shared pointer
// here would make a cycle that keeps both alive.
CharacteristicObject::CharacteristicObject(std::string path, std::string uuid,
                                           std::string servicePath, std::vector<std::string> flags,
                                           std::vector<std::uint8_t> value,
                                           std::weak_ptr<Connection> conn)
    : ExportedObject(std::move(path)),
      uuid_(std::move(uuid)),
      servicePath_(std::move(servicePath)),
      flags_(std::move(flags)),
      conn_(std::move(conn)),
      value_(std::move(value)) {}

int CharacteristicObject::appendProperty(std::string_view name, sd_bus_message* message) {
    if (name == "UUID") {
        return sd_bus_message_append_basic(message, 's', uuid_.c_str());
    }
    if (name == "Service") {
        return sd_bus_message_append_basic(message, 'o', servicePath_.c_str());
    }
    if (name == "Flags") {
        return appendStrings(message, flags_);
    }
    if (name == "Value") {
        return appendValue(message);
    }
    return -ENOENT;
}

int CharacteristicObject::appendValue(sd_bus_message* message) const {
    std::shared_lock lock(mu_);
    return sd_bus_message_append_array(message, 'y', value_.data(), value_.size());
}

// Builds the three arguments of PropertiesChanged: the interface name, the changed properties with
// their values, and the names of invalidated ones.
int CharacteristicObject::emitValueChanged(sd_bus* bus) const {
    sd_bus_message* rawSignal = nullptr;
    int r = sd_bus_message_new_signal(bus, &rawSignal, path().c_str(), propertiesInterface,
                                      "PropertiesChanged");
    MessagePtr signal(rawSignal);
    sd_bus_message* m = signal.get();
    if (r >= 0) {
        r = sd_bus_message_append_basic(m, 's', gattCharacteristicInterface);
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(m, 'a', "{sv}");
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(m, 'e', "sv");
    }
    if (r >= 0) {
        r = sd_bus_message_append_basic(m, 's', "Value");
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(m, 'v', "ay");
    }
    if (r >= 0) {
        // Reads value_ directly, since the caller already holds mu_ exclusively; going through
        // appendValue would lock the same mutex again on this thread.
        r = sd_bus_message_append_array(m, 'y', value_.data(), value_.size());
    }
    // Closes the variant, the dict entry and the array.
    for (int i = 0; i < 3 && r >= 0; ++i) {
        r = sd_bus_message_close_container(m);
    }
    if (r >= 0) {
        r = sd_bus_message_append_strv(m, nullptr);  // no invalidated properties
    }
    if (r >= 0) {
        r = sd_bus_send(bus, m, nullptr);
    }
    return r;
}

common::IoResult CharacteristicObject::write(std::span<const std::uint8_t> bytes) {
    // An empty write succeeds with a count of zero, leaves the stored value alone and sends no
    // signal.
    if (bytes.empty()) {
        return {};
    }
    // Keeps the connection alive until invoke() has returned.
    std::shared_ptr<Connection> conn = conn_.lock();
    if (!conn) {
        return {0, common::Error(connectionClosedText)};
    }
    int r = 0;
    // Capturing by reference works because invoke() waits for the lambda, so bytes and r outlive
    // it.
    bool ran = conn->invoke([&](sd_bus* bus) {
        std::unique_lock lock(mu_);
        // In place: a value of the same length as before costs no allocation.
        value_.assign(bytes.begin(), bytes.end());
        r = emitValueChanged(bus);
    });
    if (!ran) {
        return {0, common::Error(connectionClosedText)};
    }
    // Only the signal failed: the count is zero, yet value_ already holds the new bytes and later
    // reads return them.
    if (r < 0) {
        return {0, common::Error("dbus: emit PropertiesChanged: " + errnoText(r))};
    }
    return {bytes.size(), std::nullopt};
}

}  // namespace ble
