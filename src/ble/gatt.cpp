/*
 * Serves GATT services and their characteristics as D-Bus objects below one object manager, and
 * announces new characteristic values as PropertiesChanged signals. exportOn first builds the
 * objects, then registers them, and the Application holds both the objects and their slots. A
 * peer's read comes in through the property getter or through ReadValue, and both answer from the
 * bytes stored in the characteristic. write replaces those bytes and then sends the signal. No
 * lock guards them, so write has to run on the thread that dispatches the bus.
 */
#include "ble/gatt.h"

#include <cerrno>
#include <string_view>

#include "ble/bluez_names.h"
#include "dbus/connection.h"
#include "dbus/exported_object.h"

namespace ble {

// Bit i of the mask selects names[i], so the order of the table is part of the contract: 0x12 has
// bits 1 and 4 set and gives "read" and "notify". Bits 6 and 7 have no name and are ignored; a
// mask of 0 gives an empty list.
std::vector<std::string> permissionFlags(std::uint8_t permissions) {
    static constexpr const char* names[] = {
        "broadcast", "read", "write-without-response", "write", "notify", "indicate",
    };
    std::vector<std::string> flags;
    for (unsigned bit = 0; bit < std::size(names); ++bit) {
        if (permissions & (1U << bit)) {
            flags.emplace_back(names[bit]);
        }
    }
    return flags;
}

// One service; its UUID is fixed at construction, which is what lets the vtable declare its
// properties constant.
class ServiceObject final : public dbus::ExportedObject {
  public:
    ServiceObject(std::string path, std::string uuid)
        : ExportedObject(std::move(path)), uuid_(std::move(uuid)) {}

    int appendProperty(std::string_view name, sd_bus_message* message) override {
        if (name == "UUID") {
            return sd_bus_message_append_basic(message, 's', uuid_.c_str());
        }
        if (name == "Primary") {
            // sd-bus reads a 'b' through a pointer to int, so a C++ bool here would have it read
            // past the variable.
            int primary = 1;
            return sd_bus_message_append_basic(message, 'b', &primary);
        }
        // Reached only if the vtable lists a property that this function does not know; the two
        // must be kept in step.
        return -ENOENT;
    }

    static const sd_bus_vtable vtable[];

  private:
    std::string uuid_;
};

// One characteristic. Only value_ changes after construction, through setValue; the UUID, the
// service path and the flags stay as built.
class CharacteristicObject final : public dbus::ExportedObject {
  public:
    CharacteristicObject(std::string path, std::string uuid, std::string servicePath,
                         std::vector<std::string> flags, std::vector<std::uint8_t> value)
        : ExportedObject(std::move(path)),
          uuid_(std::move(uuid)),
          servicePath_(std::move(servicePath)),
          flags_(std::move(flags)),
          value_(std::move(value)) {}

    int appendProperty(std::string_view name, sd_bus_message* message) override {
        if (name == "UUID") {
            return sd_bus_message_append_basic(message, 's', uuid_.c_str());
        }
        if (name == "Service") {
            return sd_bus_message_append_basic(message, 'o', servicePath_.c_str());
        }
        if (name == "Flags") {
            return dbus::appendStrings(message, flags_);
        }
        if (name == "Value") {
            return appendValue(message);
        }
        return -ENOENT;
    }

    int appendValue(sd_bus_message* message) const {
        // The bytes are copied into the message, so a later setValue does not alter a reply
        // already built. An empty value gives an empty array.
        return sd_bus_message_append_array(message, 'y', value_.data(), value_.size());
    }

    // In place: a value of the same length as before costs no allocation.
    [[gnu::hot]] void setValue(std::span<const std::uint8_t> bytes) {
        // bytes must not point into value_ itself, since assign may not read from the vector it
        // overwrites.
        value_.assign(bytes.begin(), bytes.end());
    }

    static const sd_bus_vtable vtable[];

  private:
    std::string uuid_;
    std::string servicePath_;
    std::vector<std::string> flags_;
    std::vector<std::uint8_t> value_;
};

namespace {

// PropertiesChanged of Value alone, built directly: sd_bus_emit_properties_changed
// would look the object and its vtable up and call the getter for every
// notification, more than all the rest of a page costs.
[[gnu::hot]] int emitValueChanged(sd_bus* bus, const char* path,
                                  std::span<const std::uint8_t> value) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_signal(bus, &raw, path, "org.freedesktop.DBus.Properties",
                                      "PropertiesChanged");
    if (r < 0) {
        return r;
    }
    // Owns the message from here on, so each return below releases it; raw stays usable as a plain
    // alias until then.
    dbus::MessagePtr signal(raw);
    r = sd_bus_message_append_basic(raw, 's', gattCharacteristicInterface);
    // Each step runs only if the one before succeeded, so the first error falls through to the
    // final return and a half-built message is never sent.
    if (r >= 0) {
        r = sd_bus_message_open_container(raw, 'a', "{sv}");
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(raw, 'e', "sv");
    }
    if (r >= 0) {
        r = sd_bus_message_append_basic(raw, 's', "Value");
    }
    if (r >= 0) {
        r = sd_bus_message_open_container(raw, 'v', "ay");
    }
    if (r >= 0) {
        r = sd_bus_message_append_array(raw, 'y', value.data(), value.size());
    }
    // Closes the three containers opened above, innermost first: the variant, the dict entry, the
    // array.
    for (int i = 0; i < 3 && r >= 0; ++i) {
        r = sd_bus_message_close_container(raw);
    }
    if (r >= 0) {
        r = sd_bus_message_append_strv(raw, nullptr);  // no property invalidated
    }
    if (r >= 0) {
        // The null cookie marks the message as one that expects no reply.
        r = sd_bus_send(bus, raw, nullptr);
    }
    return r;
}

// Goes through ExportedObject, the type the pointer is registered as, before casting down. The
// downcast is unchecked, so only handlers in CharacteristicObject's own vtable may use this.
CharacteristicObject& characteristicOf(void* userdata) {
    return static_cast<CharacteristicObject&>(*static_cast<dbus::ExportedObject*>(userdata));
}

// Options (offset, device, link, mtu, ...) do not matter: the whole value is the answer.
int onReadValue(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept {
    try {
        sd_bus_message* rawReply = nullptr;
        int r = sd_bus_message_new_method_return(m, &rawReply);
        dbus::MessagePtr reply(rawReply);
        if (r >= 0) {
            r = characteristicOf(userdata).appendValue(reply.get());
        }
        if (r >= 0) {
            // With a null bus, sd-bus sends on the one the message was created for.
            r = sd_bus_send(nullptr, reply.get(), nullptr);
        }
        // A positive result tells sd-bus that the call has been answered; a negative errno makes
        // it send an error reply instead.
        return r < 0 ? r : 1;
    } catch (...) {
        // An exception must not leave a noexcept callback, where it would end the process, so it
        // becomes an error reply.
        return -ENOMEM;
    }
}

// No characteristic here takes writes; the bytes are dropped.
int onWriteValue(sd_bus_message* m, void*, sd_bus_error*) noexcept {
    // The empty signature means a reply without a body, so the caller sees its write succeed.
    return sd_bus_reply_method_return(m, "");
}

}  // namespace

const sd_bus_vtable ServiceObject::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", dbus::getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Primary", "b", dbus::getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// Each name and type here must match what appendProperty appends. Value alone is marked as
// emitting changes, which is the signal emitValueChanged sends; the constant ones are never
// announced.
const sd_bus_vtable CharacteristicObject::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", dbus::getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Service", "o", dbus::getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Flags", "as", dbus::getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Value", "ay", dbus::getProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("ReadValue", "a{sv}", "ay", onReadValue, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("WriteValue", "aya{sv}", "", onWriteValue, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

Application::Application(dbus::Connection& conn, std::string root)
    : conn_(conn), root_(std::move(root)) {}

// Defined here because destroying the owned objects needs the complete ServiceObject and
// CharacteristicObject types.
Application::~Application() = default;

common::Result<std::unique_ptr<Application>> Application::exportOn(dbus::Connection& conn,
                                                                   const Service& service) {
    return exportOn(conn, std::span<const Service>(&service, 1));
}

common::Result<std::unique_ptr<Application>> Application::exportOn(
    dbus::Connection& conn, std::span<const Service> services) {
    // On a failure further down, the early return destroys app together with the slots gathered so
    // far, so no partial application is handed out.
    std::unique_ptr<Application> app(new Application(conn, dbus::freshObjectPath("app")));
    // sd-bus answers GetManagedObjects at the root with every object below it.
    sd_bus_slot* rawSlot = nullptr;
    if (int r = sd_bus_add_object_manager(conn.bus(), &rawSlot, app->root_.c_str()); r < 0) {
        return common::Error("dbus: export " + app->root_ + ": " + dbus::errnoText(r));
    }
    app->slots_.emplace_back(rawSlot);

    std::vector<std::string> servicePaths;
    for (std::size_t k = 0; k < services.size(); ++k) {
        servicePaths.push_back(app->root_ + "/service" + std::to_string(k));
        app->services_.push_back(
            std::make_unique<ServiceObject>(servicePaths[k], services[k].uuid.text()));
        for (std::size_t i = 0; i < services[k].characteristics.size(); ++i) {
            const CharacteristicConfig& config = services[k].characteristics[i];
            // The list is flat across services, and a position in it is the index write takes:
            // with two characteristics in service 0 and three in service 1, the latter are 2 to 4.
            app->characteristics_.push_back(std::make_unique<CharacteristicObject>(
                servicePaths[k] + "/char" + std::to_string(i), config.uuid.text(), servicePaths[k],
                permissionFlags(config.permissions), config.value));
        }
    }
    // sd-bus lists a node's children newest first in GetManagedObjects, each
    // followed by its own, and bluetoothd gives the services and
    // characteristics their handles in the order listed: exported last to
    // first, they get them in the order given.
    std::size_t end = app->characteristics_.size();
    for (std::size_t k = services.size(); k-- > 0;) {
        auto slot = dbus::exportObject(conn, *app->services_[k], gattServiceInterface,
                                       ServiceObject::vtable);
        if (!slot) {
            return slot.error();
        }
        app->slots_.push_back(std::move(*slot));
        // With two and three characteristics, end starts at 5: service 1 covers 2 to 4, exported
        // as 4, 3, 2, then end becomes 2 and service 0 covers 1, 0.
        const std::size_t begin = end - services[k].characteristics.size();
        for (std::size_t i = end; i-- > begin;) {
            slot = dbus::exportObject(conn, *app->characteristics_[i], gattCharacteristicInterface,
                                      CharacteristicObject::vtable);
            if (!slot) {
                return slot.error();
            }
            app->slots_.push_back(std::move(*slot));
        }
        end = begin;
    }
    return app;
}

[[gnu::hot]] common::Status Application::write(std::size_t index,
                                               std::span<const std::uint8_t> value) {
    if (index >= characteristics_.size()) {
        return common::Error("bluetooth: characteristic is not part of a service");
    }
    // An empty value counts as success but changes nothing and sends no signal; a bad index is
    // still refused first.
    if (value.empty()) {
        return {};
    }
    if (conn_.ended()) {
        return common::Error(dbus::connectionClosedText);
    }
    CharacteristicObject& characteristic = *characteristics_[index];
    // Stored before the signal goes out, so a peer that reads on hearing it gets the new bytes. If
    // sending fails, the new value stays stored.
    characteristic.setValue(value);
    if (int r = emitValueChanged(conn_.bus(), characteristic.path().c_str(), value); r < 0) {
        return common::Error("dbus: emit PropertiesChanged: " + dbus::errnoText(r));
    }
    return {};
}

}  // namespace ble
