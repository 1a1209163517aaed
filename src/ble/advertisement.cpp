/*
 * Publishes an advertisement as a D-Bus object whose properties BlueZ reads, then asks BlueZ to
 * send it and makes the adapter discoverable. configure() exports the object and stores its path
 * and local name; start() needs that path and registers it. setAlias() and registerAndShow() work
 * from the stored values alone, which lets the adapter repeat them after the stack has lost its
 * state. started_ is set after a full start and from then on blocks a new configuration.
 */
#include "ble/advertisement.h"

#include <cerrno>

#include "ble/adapter.h"
#include "ble/bluez_names.h"
#include "ble/connection.h"
#include "ble/exported_object.h"

namespace ble {

namespace {

// Exactly the properties BlueZ reads off an advertisement; no methods.
class AdvertisementObject final : public ExportedObject {
  public:
    // Names and UUID texts are copied, so the options need not outlive configure() while the
    // object goes on answering property reads.
    AdvertisementObject(std::string path, const AdvertisementOptions& options)
        : ExportedObject(std::move(path)), localName_(options.localName) {
        for (const Uuid& uuid : options.serviceUUIDs) {
            serviceUUIDs_.push_back(uuid.text());
        }
    }

    // Each branch must append exactly the type that the vtable declares for that name. A negative
    // result reports failure, as for a name not listed here.
    int appendProperty(std::string_view name, sd_bus_message* m) override {
        if (name == "Type") {
            return sd_bus_message_append_basic(m, 's', "broadcast");
        }
        if (name == "ServiceUUIDs") {
            return appendStrings(m, serviceUUIDs_);
        }
        if (name == "ManufacturerData") {
            // An entry count of 0 writes an empty dictionary, so the property is present but
            // carries no data.
            return sd_bus_message_append(m, "a{qv}", 0);
        }
        if (name == "LocalName") {
            return sd_bus_message_append_basic(m, 's', localName_.c_str());
        }
        if (name == "ServiceData") {
            return sd_bus_message_append(m, "a{sv}", 0);
        }
        if (name == "Timeout") {
            std::uint16_t timeout = 0;  // no time limit
            // For numbers sd-bus takes a pointer to a variable of the exact width, here 16 bits
            // for 'q'; strings are passed as the character pointer itself.
            return sd_bus_message_append_basic(m, 'q', &timeout);
        }
        return -ENOENT;
    }

    static const sd_bus_vtable vtable[];

  private:
    std::string localName_;
    std::vector<std::string> serviceUUIDs_;
};

// sd-bus keeps using this table after the export, hence the static storage. The properties are
// marked constant, as the object's fields do not change after construction; another configuration
// gets a new object.
const sd_bus_vtable AdvertisementObject::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Type", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ServiceUUIDs", "as", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ManufacturerData", "a{qv}", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("LocalName", "s", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ServiceData", "a{sv}", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Timeout", "q", getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

const char alreadyStarted[] = "bluetooth: advertisement is already started";
const char couldNotStart[] = "bluetooth: could not start advertisement: ";

}  // namespace

common::Status Advertisement::configure(const AdvertisementOptions& options) {
    if (started_) {
        return common::Error(alreadyStarted);
    }
    Connection* conn = adapter_.conn_.get();
    if (!conn) {
        return common::Error("bluetooth: adapter " + adapter_.path_ + " is not enabled");
    }
    auto object = std::make_shared<AdvertisementObject>(freshObjectPath("advertisement"), options);
    int r = 0;
    // The object is exported inside invoke(), which hands over the bus; a false result means the
    // work did not run, while r holds the result of the export.
    if (!conn->invoke([&](sd_bus* bus) {
            r = exportObject(*conn, bus, object, advertisementInterface,
                             AdvertisementObject::vtable);
        })) {
        return common::Error(connectionClosedText);
    }
    if (r < 0) {
        return common::Error("dbus: export " + object->path() + ": " + errnoText(r));
    }
    // Stored only once the export has succeeded, since start() takes a non-empty path as proof
    // that there is an object to register.
    path_ = object->path();
    localName_ = options.localName;
    return setAlias();
}

common::Status Advertisement::setAlias() {
    // Without a local name the adapter keeps the alias it has.
    if (localName_.empty()) {
        return {};
    }
    auto error = adapter_.conn_->call(
        {bluezBusName, adapter_.path_.c_str(), propertiesInterface, "Set"},
        [&](sd_bus_message* m) {
            // The variant "v" takes its own signature first, then the value: "s" and the name.
            return sd_bus_message_append(m, "ssv", adapterInterface, "Alias", "s",
                                         localName_.c_str());
        },
        [](sd_bus_message*) { return 0; });
    if (error) {
        return common::Error("set adapter alias: " + error->text);
    }
    return {};
}

common::Status Advertisement::start() {
    Connection* conn = adapter_.conn_.get();
    if (!conn || path_.empty()) {
        // One side must be a std::string, as two character arrays cannot be joined with +.
        return common::Error(std::string(couldNotStart) + "not configured");
    }
    if (common::Status s = registerAndShow(); !s) {
        return s;
    }
    started_ = true;
    return {};
}

common::Status Advertisement::registerAndShow() {
    Connection* conn = adapter_.conn_.get();
    // BlueZ reads the object's properties while handling this call, so the connection's loop must
    // be free to answer them while the caller waits.
    auto error = conn->call(
        {bluezBusName, adapter_.path_.c_str(), advertisingManagerInterface,
         "RegisterAdvertisement"},
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "oa{sv}", path_.c_str(), 0); },
        [](sd_bus_message*) { return 0; });
    if (error) {
        // The stack's own refusal of a duplicate reads the same as the local check in configure().
        if (error->name == "org.bluez.Error.AlreadyExists") {
            return common::Error(alreadyStarted);
        }
        return common::Error(couldNotStart + error->text);
    }
    error = conn->call(
        {bluezBusName, adapter_.path_.c_str(), propertiesInterface, "Set"},
        [](sd_bus_message* m) {
            // sd-bus reads a "b" argument as an int, so 1 stands for true.
            return sd_bus_message_append(m, "ssv", adapterInterface, "Discoverable", "b", 1);
        },
        [](sd_bus_message*) { return 0; });
    if (error) {
        return common::Error(couldNotStart + error->text);
    }
    return {};
}

}  // namespace ble
