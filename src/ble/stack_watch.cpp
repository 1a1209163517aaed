/*
 * Follows org.bluez on the bus: who owns the name, whether the adapter at adapterPath_ is present
 * and powered, and which of its devices are connected. start() subscribes to the signals, then
 * asks for the owner and its objects; later signals keep the picture current, and a new owner is
 * asked for its objects again. Adapter and stack changes pass through update(), device changes
 * through setDevice(), dropDevice() or dropDevices(), which call the hooks when something differs.
 * Messages from BlueZ count only if their sender is the unique name in owner_, so that field has
 * to be right before they are read.
 */
#include "ble/stack_watch.h"

#include <cerrno>
#include <cstring>

#include "ble/bluez_names.h"
#include "dbus/connection.h"
#include "dbus/names.h"

namespace ble {

using dbus::busDriverInterface;
using dbus::busDriverName;
using dbus::busDriverPath;
using dbus::objectManagerInterface;
using dbus::propertiesInterface;

namespace {

// Reads an array of dict entries of the given signature: visit(m) finds m
// inside one entry and reads all of it.
template <class Visit>
int readEntries(sd_bus_message* m, const char* entry, Visit visit) {
    // sd-bus wants the contents type spelled out: for the entry "sv" the array's contents are
    // "{sv}".
    const std::string array = std::string("{") + entry + "}";
    int r = sd_bus_message_enter_container(m, 'a', array.c_str());
    // Zero means there is nothing left to read at this point. Even an empty array would have been
    // entered, so its absence counts as a malformed message.
    if (r <= 0) {
        return r < 0 ? r : -EBADMSG;
    }
    for (;;) {
        r = sd_bus_message_enter_container(m, 'e', entry);
        // Zero is the end of the array and the normal way out; an empty array ends here without a
        // visit. An error stays in r for the check after the loop.
        if (r <= 0) {
            break;
        }
        r = visit(m);
        if (r < 0) {
            break;
        }
        // Leaving an entry fails while part of it is unread, so a visitor has to skip the values
        // it does not want.
        r = sd_bus_message_exit_container(m);
        if (r < 0) {
            break;
        }
    }
    if (r < 0) {
        return r;
    }
    return sd_bus_message_exit_container(m);
}

// Reads a{sv}; visit(name, m) finds m at the value's variant and reads or
// skips it.
template <class Visit>
int readProperties(sd_bus_message* m, Visit visit) {
    return readEntries(m, "sv", [&](sd_bus_message* e) {
        const char* name = nullptr;
        int r = sd_bus_message_read_basic(e, 's', &name);
        return r < 0 ? r : visit(std::string_view(name), e);
    });
}

// The variant at m when it holds exactly type; skipped otherwise.
template <class T>
int readVariant(sd_bus_message* m, char type, T& out, bool& found) {
    const char* contents = nullptr;
    // Peeking does not move the read position, so the variant can still be entered or skipped
    // whole. A value of another type is no error: a Powered that holds a string is passed over and
    // found stays as it was.
    int r = sd_bus_message_peek_type(m, nullptr, &contents);
    if (r < 0) {
        return r;
    }
    const char signature[2] = {type, '\0'};
    if (!contents || std::strcmp(contents, signature) != 0) {
        return sd_bus_message_skip(m, "v");
    }
    r = sd_bus_message_enter_container(m, 'v', signature);
    if (r >= 0) {
        r = sd_bus_message_read_basic(m, type, &out);
    }
    if (r >= 0) {
        r = sd_bus_message_exit_container(m);
    }
    // Set only once the whole variant has been read and left, so out counts only when found is
    // true.
    if (r >= 0) {
        found = true;
    }
    return r;
}

// The properties the watch cares for, as far as a message gives them.
struct Properties {
    // The flags tell "not in this message" from false or zero. A PropertiesChanged signal need not
    // carry every property: connected == 0 with hasConnected false says nothing about the
    // connection.
    bool hasPowered = false;
    int powered = 0;
    bool hasConnected = false;
    int connected = 0;
    bool hasAddress = false;
    const char* address = nullptr;  // valid while the message is read
};

// Fills in what it finds and leaves the other fields alone, so p has to be fresh for each
// interface read.
int readWatched(sd_bus_message* m, Properties& p) {
    return readProperties(m, [&](std::string_view name, sd_bus_message* v) {
        if (name == "Powered") {
            return readVariant(v, 'b', p.powered, p.hasPowered);
        }
        if (name == "Connected") {
            return readVariant(v, 'b', p.connected, p.hasConnected);
        }
        if (name == "Address") {
            return readVariant(v, 's', p.address, p.hasAddress);
        }
        return sd_bus_message_skip(v, "v");
    });
}

// Reads a{sa{sv}}: visit(interface, m) reads or skips that interface's a{sv}.
template <class Visit>
int readInterfaces(sd_bus_message* m, Visit visit) {
    return readEntries(m, "sa{sv}", [&](sd_bus_message* e) {
        const char* interface = nullptr;
        int r = sd_bus_message_read_basic(e, 's', &interface);
        return r < 0 ? r : visit(std::string_view(interface), e);
    });
}

// Whether m is the signal interface.member sent by sender. The sender is the
// one the bus daemon vouches for: sd-bus matches a rule's well-known sender
// against any unique name, and a signal sent to this connection alone reaches
// it whatever the rules say.
bool isSignalFrom(sd_bus_message* m, const char* sender, const char* interface,
                  const char* member) {
    const char* from = sd_bus_message_get_sender(m);
    return from && std::strcmp(from, sender) == 0 &&
           sd_bus_message_is_signal(m, interface, member) > 0;
}

// bluetoothd names a device object after its address: dev_11_22_33_44_55_66.
std::string addressFromPath(std::string_view path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    // /org/bluez/hci0/dev_11_22_33_44_55_66 becomes 11:22:33:44:55:66.
    std::string_view name = path.substr(path.rfind('/') + 1);
    if (name.starts_with("dev_")) {
        name.remove_prefix(4);
    }
    std::string address(name);
    for (char& c : address) {
        if (c == '_') {
            c = ':';
        }
    }
    return address;
}

}  // namespace

StackWatch::StackWatch(dbus::Connection& conn, std::string adapterPath, StackWatchHooks hooks)
    : conn_(conn), adapterPath_(std::move(adapterPath)), hooks_(std::move(hooks)) {}

template <class Change>
void StackWatch::update(Change change) {
    // The copy taken before the change is what makes edges visible: losses are counted on the step
    // from true to false, so reporting the same absence twice counts once.
    const StackState before = state_;
    change(state_);
    if (before.ready() && !state_.ready()) {
        ++state_.losses;
    }
    if (before.adapterPresent && !state_.adapterPresent) {
        ++state_.adapterLosses;
    }
    const bool changed = before.stackPresent != state_.stackPresent ||
                         before.adapterPresent != state_.adapterPresent ||
                         before.powered != state_.powered;
    // Called last, so the hook finds the new state and the raised counters together. A change that
    // leaves all three flags as they were stays silent.
    if (changed && hooks_.stateChanged) {
        hooks_.stateChanged();
    }
}

// Counted afresh from the map each time, so there is no separate total to keep in step with it.
std::size_t StackWatch::connectedDevices() const {
    std::size_t n = 0;
    for (const auto& [path, device] : devices_) {
        n += device.connected ? 1 : 0;
    }
    return n;
}

// before has to be taken ahead of the change to devices_; taken after it, the two counts would be
// equal and the hook would never run.
void StackWatch::countChanged(std::size_t before) {
    std::size_t now = connectedDevices();
    if (now != before && hooks_.connectedCount) {
        hooks_.connectedCount(now);
    }
}

void StackWatch::setDevice(const std::string& path, const Device& device) {
    const std::size_t before = connectedDevices();
    // Adds an entry for a path not seen before. The old connected flag must be read before the
    // entry is overwritten, as it decides whether the hook is called: the same state told twice is
    // reported once.
    Device& known = devices_[path];
    const bool was = known.connected;
    known = device;
    // A message may lack the address; it is then derived from the object path, so the hook has one
    // to report.
    if (known.address.empty()) {
        known.address = addressFromPath(path);
    }
    if (was != known.connected && hooks_.deviceConnected) {
        hooks_.deviceConnected(known.address, known.connected);
    }
    countChanged(before);
}

void StackWatch::dropDevice(const std::string& path) {
    auto it = devices_.find(path);
    if (it == devices_.end()) {
        return;
    }
    const std::size_t before = connectedDevices();
    // Copied because the hook still needs the address after the entry is erased. Erasing comes
    // first so that the hook and the new count no longer see the device.
    Device gone = it->second;
    devices_.erase(it);
    if (gone.connected && hooks_.deviceConnected) {
        hooks_.deviceConnected(gone.address, false);
    }
    countChanged(before);
}

// With the adapter or the stack gone their devices go silently: the loss of
// the whole says enough.
void StackWatch::dropDevices() {
    const std::size_t before = connectedDevices();
    devices_.clear();
    countChanged(before);
}

void StackWatch::stackGone() {
    // Cleared first: with no owner, fromOwner() and isOwnerSignal() turn everything down, so late
    // messages from the old owner cannot bring its adapter or devices back.
    owner_.clear();
    dropDevices();
    update([](StackState& s) {
        s.stackPresent = false;
        s.adapterPresent = false;
        s.powered = false;
    });
}

// A new owner holds nothing of ours and may not have the adapter yet.
void StackWatch::stackCame(std::string owner) {
    owner_ = std::move(owner);
    dropDevices();
    // Only the stack is marked present. The adapter follows when the object list is read or an
    // InterfacesAdded signal names it.
    update([](StackState& s) {
        s.stackPresent = true;
        s.adapterPresent = false;
        s.powered = false;
    });
}

void StackWatch::setAdapter(AdapterSeen seen) {
    if (!seen.present) {
        dropDevices();
    }
    update([&](StackState& s) {
        s.adapterPresent = seen.present;
        // Keeps the rule that an absent adapter is never powered.
        s.powered = seen.present && seen.powered;
    });
}

bool StackWatch::fromOwner(sd_bus_message* m) const {
    const char* sender = sd_bus_message_get_sender(m);
    // Compares unique names, so a reply from an earlier owner, arriving after the name has moved
    // on, is ignored.
    return !owner_.empty() && sender && owner_ == sender;
}

bool StackWatch::isOwnerSignal(sd_bus_message* m, const char* interface, const char* member) const {
    return !owner_.empty() && isSignalFrom(m, owner_.c_str(), interface, member);
}

bool StackWatch::isDevice(std::string_view path) const {
    // Accepts direct children of the adapter only. With /org/bluez/hci0, the path
    // /org/bluez/hci0/dev_11 passes; /org/bluez/hci01/dev_11 fails on the character after the
    // prefix, and /org/bluez/hci0/dev_11/service0001 on the further slash.
    return path.size() > adapterPath_.size() + 1 && path.starts_with(adapterPath_) &&
           path[adapterPath_.size()] == '/' &&
           path.find('/', adapterPath_.size() + 1) == std::string_view::npos;
}

void StackWatch::onNameOwnerChanged(sd_bus_message* m) {
    const char* path = sd_bus_message_get_path(m);
    if (!isSignalFrom(m, busDriverName, busDriverInterface, "NameOwnerChanged") || !path ||
        std::strcmp(path, busDriverPath) != 0) {
        return;
    }
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0 ||
        std::strcmp(name, bluezBusName) != 0) {
        return;
    }
    // When the name passes straight from one owner to another, both branches run: the old stack is
    // taken down before the new one is brought up, so the hooks see the absence in between.
    if (!owner_.empty() || newOwner[0] == '\0') {
        stackGone();
    }
    if (newOwner[0] != '\0') {
        // owner_ has to be set before the request, since the reply is checked against it.
        stackCame(newOwner);
        requestObjects();
    }
}

// A request that cannot be sent is passed over: the signals that follow still tell.
void StackWatch::requestObjects() {
    auto sent = conn_.call(
        {bluezBusName, "/", objectManagerInterface, "GetManagedObjects"},
        [](sd_bus_message*) { return 0; },
        [this](sd_bus_message* reply, const dbus::CallError* error) {
            if (!error && fromOwner(reply)) {
                readObjects(reply);
            }
        });
    objectsCall_ = sent ? std::move(*sent) : nullptr;
}

int StackWatch::readObjects(sd_bus_message* reply) {
    // The whole reply is read into locals before anything is applied, so a malformed one leaves
    // the known state untouched.
    AdapterSeen adapter;
    std::map<std::string, Device> devices;
    int r = readEntries(reply, "oa{sa{sv}}", [&](sd_bus_message* e) {
        const char* rawPath = nullptr;
        int rr = sd_bus_message_read_basic(e, 'o', &rawPath);
        if (rr < 0) {
            return rr;
        }
        const std::string path = rawPath;
        return readInterfaces(e, [&](std::string_view interface, sd_bus_message* m) {
            Properties p;
            if (path == adapterPath_ && interface == adapterInterface) {
                int rp = readWatched(m, p);
                adapter = {true, p.hasPowered && p.powered != 0};
                return rp;
            }
            if (isDevice(path) && interface == deviceInterface) {
                int rp = readWatched(m, p);
                devices[path] =
                    Device{p.hasAddress ? p.address : "", p.hasConnected && p.connected != 0};
                return rp;
            }
            return sd_bus_message_skip(m, "a{sv}");
        });
    });
    if (r < 0) {
        return r;
    }
    for (auto it = devices_.begin(); it != devices_.end();) {
        // The path is copied and the iterator moved on before dropDevice() erases the entry;
        // erasing from a map leaves iterators to other entries valid.
        const std::string path = (it++)->first;
        if (!devices.contains(path)) {
            dropDevice(path);
        }
    }
    for (const auto& [path, device] : devices) {
        setDevice(path, device);
    }
    // Comes after the devices, so stateChanged finds them up to date. If the adapter is not
    // present, this drops them again.
    setAdapter(adapter);
    return 0;
}

void StackWatch::onObjectManager(sd_bus_message* m) {
    const bool added = isOwnerSignal(m, objectManagerInterface, "InterfacesAdded");
    const bool removed = isOwnerSignal(m, objectManagerInterface, "InterfacesRemoved");
    const char* managerPath = sd_bus_message_get_path(m);
    // The match rule names no member, so other signals of the interface can arrive too; they are
    // passed over here.
    if ((!added && !removed) || !managerPath || std::strcmp(managerPath, "/") != 0) {
        return;
    }
    const char* rawPath = nullptr;
    if (sd_bus_message_read_basic(m, 'o', &rawPath) < 0) {
        return;
    }
    const std::string path = rawPath;
    if (added) {
        readInterfaces(m, [&](std::string_view interface, sd_bus_message* props) {
            Properties p;
            int r = 0;
            if (path == adapterPath_ && interface == adapterInterface) {
                r = readWatched(props, p);
                if (r >= 0) {
                    setAdapter({true, p.hasPowered && p.powered != 0});
                }
            } else if (isDevice(path) && interface == deviceInterface) {
                r = readWatched(props, p);
                if (r >= 0) {
                    setDevice(path, Device{p.hasAddress ? p.address : "",
                                           p.hasConnected && p.connected != 0});
                }
            } else {
                r = sd_bus_message_skip(props, "a{sv}");
            }
            return r;
        });
    } else {
        // InterfacesRemoved carries interface names without properties. Only the loss of the
        // adapter's or device's own interface counts; an object that loses another one stays
        // known.
        if (sd_bus_message_enter_container(m, 'a', "s") <= 0) {
            return;
        }
        const char* interface = nullptr;
        while (sd_bus_message_read_basic(m, 's', &interface) > 0) {
            if (path == adapterPath_ && std::strcmp(interface, adapterInterface) == 0) {
                setAdapter({false, false});
            } else if (isDevice(path) && std::strcmp(interface, deviceInterface) == 0) {
                dropDevice(path);
            }
        }
    }
}

void StackWatch::onPropertiesChanged(sd_bus_message* m) {
    if (!isOwnerSignal(m, propertiesInterface, "PropertiesChanged")) {
        return;
    }
    const std::string path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
    const char* interface = nullptr;
    if (sd_bus_message_read_basic(m, 's', &interface) < 0) {
        return;
    }
    Properties p;
    if (path == adapterPath_ && std::strcmp(interface, adapterInterface) == 0) {
        if (readWatched(m, p) >= 0 && p.hasPowered) {
            const bool powered = p.powered != 0;
            // Powered is taken only while the adapter is known to be present; before that, the
            // object list or InterfacesAdded brings the value.
            update([&](StackState& s) { s.powered = s.adapterPresent && powered; });
        }
    } else if (isDevice(path) && std::strcmp(interface, deviceInterface) == 0) {
        if (readWatched(m, p) >= 0 && (p.hasConnected || p.hasAddress)) {
            // Works on a copy, because setDevice() compares the new state with the stored one.
            // Properties not in the signal keep their known values: one with Address alone leaves
            // connected as it was.
            Device device = devices_.contains(path) ? devices_[path] : Device{};
            if (p.hasAddress) {
                device.address = p.address;
            }
            if (p.hasConnected) {
                device.connected = p.connected != 0;
            }
            setDevice(path, device);
        }
    }
}

void StackWatch::finishStart(std::optional<common::Error> outcome) {
    // Emptied before the call, so the outcome is given at most once: if several rules are refused,
    // the first is reported and the rest do nothing.
    if (Started started = std::exchange(started_, nullptr)) {
        started(std::move(outcome));
    }
}

common::Status StackWatch::start(Started started) {
    started_ = std::move(started);
    // The rules are added before the first question is asked, so no change can slip between the
    // answer and the first signal. path_namespace covers the adapter's path and everything below
    // it, so one rule serves the adapter and its devices.
    const std::pair<std::string, void (StackWatch::*)(sd_bus_message*)> rules[] = {
        {"type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'",
         &StackWatch::onNameOwnerChanged},
        // The bus daemon resolves sender='org.bluez' and passes on no one
        // else's broadcasts; each handler checks the sender all the same.
        {"type='signal',sender='org.bluez',path='/',"
         "interface='org.freedesktop.DBus.ObjectManager'",
         &StackWatch::onObjectManager},
        {"type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
         "member='PropertiesChanged',path_namespace='" +
             adapterPath_ + "'",
         &StackWatch::onPropertiesChanged},
    };
    const std::string watching = "bluetooth: watch " + std::string(bluezBusName) + ": ";
    for (const auto& [rule, handler] : rules) {
        auto h = handler;
        auto match = conn_.addMatch(
            rule, [this, h](sd_bus_message* m) { (this->*h)(m); },
            [this, watching](const dbus::CallError& refused) {
                finishStart(common::Error(watching + refused.text));
            });
        // What cannot be sent is reported by the return value; a refusal that comes later goes to
        // started.
        if (!match) {
            return common::Error(watching + match.error().text());
        }
        matches_.push_back(std::move(*match));
    }
    // What the stack holds now; the signals tell every change after it. The
    // daemon answers in order: a refused rule is heard of before this.
    auto sent = conn_.call(
        {busDriverName, busDriverPath, busDriverInterface, "GetNameOwner"},
        [](sd_bus_message* m) { return sd_bus_message_append_basic(m, 's', bluezBusName); },
        [this](sd_bus_message* reply, const dbus::CallError* error) { onNameOwner(reply, error); });
    if (!sent) {
        return common::Error(watching + sent.error().text());
    }
    startCall_ = std::move(*sent);
    return {};
}

void StackWatch::onNameOwner(sd_bus_message* reply, const dbus::CallError* error) {
    const std::string watching = "bluetooth: watch " + std::string(bluezBusName) + ": ";
    if (error) {
        // No owner is a valid start: bluetoothd is not running yet, and NameOwnerChanged will tell
        // when it comes. Any other error ends the start as failed.
        if (error->name != "org.freedesktop.DBus.Error.NameHasNoOwner") {
            finishStart(common::Error(watching + error->text));
            return;
        }
        stackGone();
        finishStart(std::nullopt);
        return;
    }
    const char* owner = nullptr;
    if (int r = sd_bus_message_read_basic(reply, 's', &owner); r < 0) {
        finishStart(common::Error(watching + "dbus: unexpected reply: " + dbus::errnoText(r)));
        return;
    }
    // Set before the call below, whose reply is checked against it. Unlike stackCame(), this
    // leaves the state and the devices as they are until the object list is read.
    owner_ = owner;
    // A stack without an object manager cannot tell; it is then taken as it was.
    auto sent = conn_.call(
        {bluezBusName, "/", objectManagerInterface, "GetManagedObjects"},
        [](sd_bus_message*) { return 0; },
        [this](sd_bus_message* objects, const dbus::CallError* failed) {
            // The objects are applied before the start is reported finished, so hooks may run
            // before started does. An error or an unreadable list still ends the start without an
            // error.
            if (!failed && fromOwner(objects)) {
                readObjects(objects);
            }
            finishStart(std::nullopt);
        });
    if (!sent) {
        finishStart(std::nullopt);
        return;
    }
    startCall_ = std::move(*sent);
}

}  // namespace ble
