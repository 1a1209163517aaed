#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "dbus/handles.h"

namespace dbus {
class Connection;
struct CallError;
}  // namespace dbus

namespace ble {

// Whether the stack can hold the program's registrations: org.bluez has an
// owner, the adapter object exists and the adapter is powered.
struct StackState {
    bool stackPresent = true;
    bool adapterPresent = true;
    bool powered = true;
    // Times the three stopped being all true: registrations made before may
    // be gone or dead.
    std::uint64_t losses = 0;
    // Times the adapter object went away (alone or with the stack): the
    // registrations with it went too.
    std::uint64_t adapterLosses = 0;

    bool ready() const noexcept { return stackPresent && adapterPresent && powered; }
};

// What the watch reports, in callbacks of the loop.
struct StackWatchHooks {
    // The state changed (state() tells how).
    std::function<void()> stateChanged;
    // A remote device of the adapter connected or disconnected; its address
    // as the stack gives it (taken from the bus, unchecked).
    std::function<void(const std::string& address, bool connected)> deviceConnected;
    // The number of connected devices of the adapter changed.
    std::function<void(std::size_t)> connectedCount;
};

// Follows the owner of org.bluez, the adapter object, its Powered property
// and the Connected property of its devices. Every signal counts only from
// the sender the bus daemon vouches for. The peripheral owns it; loop thread
// only, and the connection must outlive it.
class StackWatch {
  public:
    using Started = std::function<void(std::optional<common::Error>)>;

    StackWatch(dbus::Connection& conn, std::string adapterPath, StackWatchHooks hooks);

    // Subscribes to the signals, then asks what the stack holds now. started
    // runs once, on a later turn of the loop: with no error once the state is
    // known, or with why it cannot be ("bluetooth: watch org.bluez: ...").
    // The error returned is one of a request that could not even be sent.
    common::Status start(Started started);

    // As last seen; all true before the start has learnt otherwise.
    const StackState& state() const noexcept { return state_; }

  private:
    struct Device {
        std::string address;
        bool connected = false;
    };
    // What one set of properties of the adapter says.
    struct AdapterSeen {
        bool present = false;
        bool powered = false;
    };

    void onNameOwnerChanged(sd_bus_message* m);
    void onObjectManager(sd_bus_message* m);
    void onPropertiesChanged(sd_bus_message* m);
    void onNameOwner(sd_bus_message* reply, const dbus::CallError* error);
    // Reads GetManagedObjects of the owner that answered.
    int readObjects(sd_bus_message* reply);
    void requestObjects();
    void finishStart(std::optional<common::Error> outcome);

    bool fromOwner(sd_bus_message* m) const;
    // The signal interface.member that org.bluez's owner sent.
    bool isOwnerSignal(sd_bus_message* m, const char* interface, const char* member) const;
    bool isDevice(std::string_view path) const;
    void stackGone();
    void stackCame(std::string owner);
    void setAdapter(AdapterSeen seen);
    void setDevice(const std::string& path, const Device& device);
    void dropDevice(const std::string& path);
    void dropDevices();
    void countChanged(std::size_t before);
    std::size_t connectedDevices() const;

    template <class Change>
    void update(Change change);

    dbus::Connection& conn_;
    std::string adapterPath_;
    StackWatchHooks hooks_;
    Started started_;  // until the start is over

    std::string owner_;                      // unique name of org.bluez's owner; empty when none
    std::map<std::string, Device> devices_;  // by object path
    StackState state_;

    std::vector<dbus::SlotPtr> matches_;
    dbus::SlotPtr startCall_;    // the start's GetNameOwner, then its GetManagedObjects
    dbus::SlotPtr objectsCall_;  // GetManagedObjects of a new owner
};

}  // namespace ble
