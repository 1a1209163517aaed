#include "ble/advertisement.h"

#include <cerrno>

#include "ble/adapter.h"
#include "ble/bluez_names.h"
#include "ble/connection.h"
#include "ble/exported_object.h"

namespace ble {

namespace {

sd_bus_vtable constProperty(const char* name, const char* signature) {
    return SD_BUS_PROPERTY(name, signature, getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST);
}

// Exactly the properties BlueZ reads off an advertisement; no methods.
// Discoverable and Appearance are there only when the options give them.
class AdvertisementObject final : public ExportedObject {
  public:
    AdvertisementObject(std::string path, const AdvertisementOptions& options)
        : ExportedObject(std::move(path)),
          localName_(options.localName),
          discoverable_(options.discoverable),
          appearance_(options.appearance) {
        for (const Uuid& uuid : options.serviceUUIDs) {
            serviceUUIDs_.push_back(uuid.text());
        }
        vtable_ = {
            SD_BUS_VTABLE_START(0),
            constProperty("Type", "s"),
            constProperty("ServiceUUIDs", "as"),
            constProperty("ManufacturerData", "a{qv}"),
            constProperty("LocalName", "s"),
            constProperty("ServiceData", "a{sv}"),
            constProperty("Timeout", "q"),
        };
        if (discoverable_) {
            vtable_.push_back(constProperty("Discoverable", "b"));
        }
        if (appearance_) {
            vtable_.push_back(constProperty("Appearance", "q"));
        }
        vtable_.push_back(SD_BUS_VTABLE_END);
    }

    int appendProperty(std::string_view name, sd_bus_message* m) override {
        if (name == "Type") {
            return sd_bus_message_append_basic(m, 's', discoverable_ ? "peripheral" : "broadcast");
        }
        if (name == "ServiceUUIDs") {
            return appendStrings(m, serviceUUIDs_);
        }
        if (name == "ManufacturerData") {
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
            return sd_bus_message_append_basic(m, 'q', &timeout);
        }
        if (name == "Discoverable" && discoverable_) {
            int yes = 1;
            return sd_bus_message_append_basic(m, 'b', &yes);
        }
        if (name == "Appearance" && appearance_) {
            return sd_bus_message_append_basic(m, 'q', &*appearance_);
        }
        return -ENOENT;
    }

    // Lives as long as the object, which the connection keeps while it serves it.
    const sd_bus_vtable* vtable() const noexcept { return vtable_.data(); }

  private:
    std::string localName_;
    std::vector<std::string> serviceUUIDs_;
    bool discoverable_;
    std::optional<std::uint16_t> appearance_;
    std::vector<sd_bus_vtable> vtable_;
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
    if (!conn->invoke([&](sd_bus* bus) {
            r = exportObject(*conn, bus, object, advertisementInterface, object->vtable());
        })) {
        return common::Error(connectionClosedText);
    }
    if (r < 0) {
        return common::Error("dbus: export " + object->path() + ": " + errnoText(r));
    }
    path_ = object->path();
    localName_ = options.localName;
    return setAlias();
}

common::Status Advertisement::setAlias() {
    if (localName_.empty()) {
        return {};
    }
    auto error = adapter_.conn_->call(
        {bluezBusName, adapter_.path_.c_str(), propertiesInterface, "Set"},
        [&](sd_bus_message* m) {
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
    auto error = conn->call(
        {bluezBusName, adapter_.path_.c_str(), advertisingManagerInterface,
         "RegisterAdvertisement"},
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "oa{sv}", path_.c_str(), 0); },
        [](sd_bus_message*) { return 0; });
    if (error) {
        if (error->name == "org.bluez.Error.AlreadyExists") {
            return common::Error(alreadyStarted);
        }
        return common::Error(couldNotStart + error->text);
    }
    error = conn->call(
        {bluezBusName, adapter_.path_.c_str(), propertiesInterface, "Set"},
        [](sd_bus_message* m) {
            return sd_bus_message_append(m, "ssv", adapterInterface, "Discoverable", "b", 1);
        },
        [](sd_bus_message*) { return 0; });
    if (error) {
        return common::Error(couldNotStart + error->text);
    }
    return {};
}

}  // namespace ble
