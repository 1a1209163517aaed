/*
 * Sets up a BlueZ adapter as a peripheral and can repeat that set-up for a stack that lost it.
 * enable() must come first, since it opens the bus connection that the other operations go
 * through. addService() exports objects on that connection, binds the program's handles to them
 * and then registers their root with the stack. The roots that were accepted are remembered in
 * applications_, and registerAgain() walks that list without exporting anything anew. The adapter
 * loss count kept in registeredAt_ decides whether old registrations are taken back first.
 */
#include "ble/adapter.h"

#include "ble/bluez_names.h"
#include "ble/connection.h"
#include "ble/gatt.h"

namespace ble {

// The position in names is the bit number, so the order must match CharacteristicPermission. A set
// of 0x12 has bits 1 and 4 and gives "read" and "notify"; bits 6 and 7 have no name and are passed
// over.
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

// path_ is built from the member id_, as the parameter has been moved from by then. This relies on
// id_ being declared before path_.
Adapter::Adapter(std::string id) : id_(std::move(id)), path_("/org/bluez/" + id_) {}

// The connection's destructor stops its thread before anything it serves goes.
Adapter::~Adapter() = default;

common::Status Adapter::enable() {
    // The connection is kept even when reading the address fails, so a further enable() only
    // repeats the reading.
    if (!conn_) {
        auto conn = Connection::openSystemBus();
        if (!conn) {
            return conn.error();
        }
        conn_ = std::move(conn).value();
    }
    return readAddress();
}

common::Status Adapter::readAddress() {
    std::string address;
    auto error = conn_->call(
        {bluezBusName, path_.c_str(), propertiesInterface, "Get"},
        [](sd_bus_message* m) {
            return sd_bus_message_append(m, "ss", adapterInterface, "Address");
        },
        [&](sd_bus_message* m) {
            const char* text = nullptr;
            int r = sd_bus_message_read(m, "v", "s", &text);
            if (r >= 0) {
                // Copied at once, because the text belongs to the message and goes with it.
                address = text;
            }
            return r;
        });
    if (error) {
        // A bus library may answer for an unknown path with either name.
        if (error->name == "org.freedesktop.DBus.Error.UnknownObject" ||
            error->name == "org.freedesktop.DBus.Error.UnknownMethod") {
            return common::Error("bluetooth: adapter " + path_ + " does not exist");
        }
        return common::Error("could not activate BlueZ adapter: " + error->text);
    }
    // Reached only on success; after a failed call address_ keeps its earlier value.
    address_ = std::move(address);
    return {};
}

common::Status Adapter::watchStack(StackWatchHooks hooks) {
    if (!conn_) {
        return common::Error("bluetooth: adapter " + path_ + " is not enabled");
    }
    if (watch_) {
        return common::Error("bluetooth: adapter " + path_ + " is watched already");
    }
    watch_ = std::make_shared<StackWatch>(path_, std::move(hooks));
    return watch_->start(*conn_);
}

StackState Adapter::stackState() const {
    return watch_ ? watch_->state() : StackState{};
}

void Adapter::onConnectionEnd(std::function<void(const common::Error&)> handler) {
    if (conn_) {
        conn_->onEnd(std::move(handler));
    }
}

// Errors are passed over: a stack that dropped a registration answers that
// it does not know it, and registering again tells what matters.
void Adapter::unregisterAll() {
    // Nothing is read from the answers. The order is the reverse of the set-up: the advertisement
    // first, then the applications from the newest to the oldest. conn_ is not tested here;
    // registerAgain() has done so before the call.
    auto none = [](sd_bus_message*) { return 0; };
    if (advertisement_ && advertisement_->started_) {
        conn_->call(
            {bluezBusName, path_.c_str(), advertisingManagerInterface, "UnregisterAdvertisement"},
            [&](sd_bus_message* m) {
                return sd_bus_message_append_basic(m, 'o', advertisement_->path_.c_str());
            },
            none);
    }
    for (auto it = applications_.rbegin(); it != applications_.rend(); ++it) {
        conn_->call(
            {bluezBusName, path_.c_str(), gattManagerInterface, "UnregisterApplication"},
            [&](sd_bus_message* m) { return sd_bus_message_append_basic(m, 'o', it->c_str()); },
            none);
    }
}

common::Status Adapter::registerAgain() {
    if (!conn_) {
        return common::Error("bluetooth: adapter " + path_ + " is not enabled");
    }
    const StackState state = stackState();
    // An equal count means that the adapter object is the one registered with last time, so it may
    // still hold the old registrations, and registering on top of them could be refused. After a
    // loss they went with the object.
    if (state.adapterLosses == registeredAt_) {
        unregisterAll();
    }
    // Taken from the snapshot above, not read afresh: a loss during the steps below then shows as
    // a different count at the next call. It is set even if one of those steps fails.
    registeredAt_ = state.adapterLosses;
    if (common::Status s = readAddress(); !s) {
        return s;
    }
    for (const std::string& root : applications_) {
        if (common::Status s = registerApplication(root); !s) {
            return s;
        }
    }
    // An advertisement with an empty path_ is skipped. One with a path that was not started gets
    // its alias set but is not registered.
    if (advertisement_ && !advertisement_->path_.empty()) {
        if (common::Status s = advertisement_->setAlias(); !s) {
            return s;
        }
        if (advertisement_->started_) {
            if (common::Status s = advertisement_->registerAndShow(); !s) {
                return s;
            }
        }
    }
    return {};
}

Advertisement& Adapter::defaultAdvertisement() {
    if (!advertisement_) {
        advertisement_ = std::make_unique<Advertisement>(*this);
    }
    return *advertisement_;
}

common::IoResult Characteristic::write(std::span<const std::uint8_t> value) {
    if (!object_) {
        return {0, common::Error("bluetooth: characteristic is not part of a service")};
    }
    return object_->write(value);
}

common::Status Adapter::addService(const Service& service) {
    if (!conn_) {
        return common::Error("bluetooth: adapter " + path_ + " is not enabled");
    }
    // The characteristics sit below the root's path as /char0, /char1 and so on, in the order of
    // the service's list.
    auto root = std::make_shared<ServiceObject>(freshObjectPath("service"), service.uuid.text());
    for (std::size_t i = 0; i < service.characteristics.size(); ++i) {
        const CharacteristicConfig& config = service.characteristics[i];
        root->characteristics.push_back(std::make_shared<CharacteristicObject>(
            root->path() + "/char" + std::to_string(i), config.uuid.text(), root->path(),
            permissionFlags(config.permissions), config.value, conn_));
    }
    // Both are filled by the lambda through references and read after invoke() returns. A false
    // from invoke() is reported as a closed connection, and r is not looked at then.
    int r = 0;
    std::string failedPath;
    if (!conn_->invoke(
            [&](sd_bus* bus) { r = exportApplication(*conn_, bus, root, failedPath); })) {
        return common::Error(connectionClosedText);
    }
    if (r < 0) {
        return common::Error("dbus: export " + failedPath + ": " + errnoText(r));
    }
    // Bound only after the export succeeded, so a failed one leaves the handles as they were. They
    // stay bound if the registration below fails.
    for (std::size_t i = 0; i < service.characteristics.size(); ++i) {
        if (Characteristic* handle = service.characteristics[i].handle) {
            handle->object_ = root->characteristics[i];
            handle->permissions_ = service.characteristics[i].permissions;
        }
    }
    if (common::Status s = registerApplication(root->path()); !s) {
        return s;
    }
    // Added only once the stack accepted the root, so registerAgain() does not repeat a
    // registration that was refused.
    applications_.push_back(root->path());
    return {};
}

common::Status Adapter::registerApplication(const std::string& root) {
    auto error = conn_->call(
        {bluezBusName, path_.c_str(), gattManagerInterface, "RegisterApplication"},
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "oa{sv}", root.c_str(), 0); },
        [](sd_bus_message*) { return 0; });
    if (error) {
        // The stack's answer names no call ("Already Exists"); the
        // connection's own texts do, or say why the whole connection ended.
        if (!error->name.empty()) {
            return common::Error("bluetooth: RegisterApplication: " + error->text);
        }
        return common::Error(error->text);
    }
    return {};
}

}  // namespace ble
