/*
 * Checks local names and puts an LE advertisement on the bus as an object whose properties
 * describe it. exportOn() copies the options into an AdvertisementObject, whose constructor builds
 * a matching vtable, and exports the object with it. Property reads then reach appendProperty(),
 * which writes the value for the name asked. The vtable and appendProperty() must agree on names
 * and types.
 */
#include "ble/advertisement.h"

#include <cerrno>
#include <string_view>

#include "ble/bluez_names.h"
#include "common/quote.h"
#include "dbus/exported_object.h"

namespace ble {

// Returns an empty string for a usable name, else the reason against it. Size is counted in bytes,
// not characters, so an "é" in UTF-8 takes two.
std::string localNameProblem(std::string_view name) {
    if (name.empty()) {
        return "an empty name";
    }
    if (common::escapeUnprintable(name) != name) {
        return "only printable UTF-8 characters can be a name";
    }
    if (name.size() > maxLocalNameBytes) {
        return std::to_string(name.size()) + " bytes, the advertisement has room for " +
               std::to_string(maxLocalNameBytes);
    }
    return {};
}

namespace {

// sd-bus keeps the name and signature pointers, so they must outlive the vtable, as string
// literals do. Offset 0 passes the getter the user data pointer unshifted.
sd_bus_vtable constProperty(const char* name, const char* signature) {
    return SD_BUS_PROPERTY(name, signature, dbus::getProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST);
}

}  // namespace

// Discoverable and Appearance are there only when the options give them.
class AdvertisementObject final : public dbus::ExportedObject {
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
        // The end mark must stay last, since sd-bus finds the table's length by it. Nothing may be
        // added after the export: a growing vector could move the entries sd-bus points to.
        vtable_.push_back(SD_BUS_VTABLE_END);
    }

    int appendProperty(std::string_view name, sd_bus_message* m) override {
        if (name == "Type") {
            return sd_bus_message_append_basic(m, 's', discoverable_ ? "peripheral" : "broadcast");
        }
        if (name == "ServiceUUIDs") {
            return dbus::appendStrings(m, serviceUUIDs_);
        }
        if (name == "ManufacturerData") {
            // A count of 0 writes an empty dictionary, so the property exists but holds nothing.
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
            // sd-bus reads a 'b' value through a pointer to int; the address of a bool would be
            // too small.
            int yes = 1;
            return sd_bus_message_append_basic(m, 'b', &yes);
        }
        if (name == "Appearance" && appearance_) {
            return sd_bus_message_append_basic(m, 'q', &*appearance_);
        }
        return -ENOENT;
    }

    // Lives as long as the object, which outlives its slot.
    const sd_bus_vtable* vtable() const noexcept { return vtable_.data(); }

  private:
    std::string localName_;
    std::vector<std::string> serviceUUIDs_;
    bool discoverable_;
    std::optional<std::uint16_t> appearance_;
    std::vector<sd_bus_vtable> vtable_;
};

// Defined here because destroying the object needs the complete AdvertisementObject, which only
// this point on knows.
Advertisement::~Advertisement() = default;

const std::string& Advertisement::path() const noexcept {
    return object_->path();
}

common::Result<std::unique_ptr<Advertisement>> Advertisement::exportOn(
    dbus::Connection& conn, const AdvertisementOptions& options) {
    std::unique_ptr<Advertisement> advertisement(new Advertisement());
    advertisement->object_ =
        std::make_unique<AdvertisementObject>(dbus::freshObjectPath("advertisement"), options);
    auto slot = dbus::exportObject(conn, *advertisement->object_, advertisementInterface,
                                   advertisement->object_->vtable());
    if (!slot) {
        // Returning drops the half-made advertisement together with its object.
        return slot.error();
    }
    // The slot is kept beside the object it serves, so the export lasts as long as the
    // advertisement holds it.
    advertisement->slot_ = std::move(*slot);
    return advertisement;
}

}  // namespace ble
