#include "ble/adapter.h"

#include <atomic>
#include <cerrno>

#include "ble/objects.h"

namespace ble {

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

int getProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                void* userdata, sd_bus_error*) noexcept {
    try {
        return static_cast<ExportedObject*>(userdata)->appendProperty(property, reply);
    } catch (...) {
        return -ENOMEM;
    }
}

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
    conn.retain(object, SlotPtr(rawSlot));
    return 0;
}

std::string freshObjectPath(std::string_view kind) {
    static std::atomic<unsigned> counter{0};
    return "/bridge/" + std::string(kind) + std::to_string(counter.fetch_add(1));
}

Adapter::Adapter(std::string id) : id_(std::move(id)), path_("/org/bluez/" + id_) {}

// The connection's destructor stops its thread before anything it serves goes.
Adapter::~Adapter() = default;

common::Status Adapter::enable() {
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
    if (state.adapterLosses == registeredAt_) {
        unregisterAll();
    }
    registeredAt_ = state.adapterLosses;
    if (common::Status s = readAddress(); !s) {
        return s;
    }
    for (const std::string& root : applications_) {
        if (common::Status s = registerApplication(root); !s) {
            return s;
        }
    }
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

}  // namespace ble
