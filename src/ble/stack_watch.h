#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"

struct sd_bus_message;

namespace ble {

class Connection;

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

// What the watch reports, on the bus connection's loop thread. A hook must
// return soon and must not wait for a call on the same connection.
struct StackWatchHooks {
    // The state changed (stackState() tells how).
    std::function<void()> stateChanged;
    // A remote device of the adapter connected or disconnected; its address
    // as the stack gives it (taken from the bus, unchecked).
    std::function<void(const std::string& address, bool connected)> deviceConnected;
    // The number of connected devices of the adapter changed.
    std::function<void(std::size_t)> connectedCount;
};

// Follows the owner of org.bluez, the adapter object, its Powered property
// and the Connected property of its devices. Internal to the peripheral
// layer: the adapter owns it, the connection's loop thread feeds it.
// Thread-safe: state(), version(). start() belongs to the adapter's thread;
// the rest to the loop thread.
class StackWatch : public std::enable_shared_from_this<StackWatch> {
  public:
    StackWatch(std::string adapterPath, StackWatchHooks hooks);

    // Subscribes to the signals, then reads what the stack holds now. The
    // watch must be owned by a shared_ptr.
    common::Status start(Connection& conn);

    StackState state() const;
    // Grows with every change of state().
    std::uint64_t version() const noexcept { return version_.load(); }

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
    int readNameOwner(sd_bus_message* reply);
    // Reads GetManagedObjects of the owner that answered.
    int readObjects(sd_bus_message* reply);
    void requestObjects(sd_bus_message* signal);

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

    std::string adapterPath_;
    StackWatchHooks hooks_;

    // Loop thread only.
    std::string owner_;                      // unique name of org.bluez's owner; empty when none
    std::map<std::string, Device> devices_;  // by object path

    mutable std::mutex mu_;
    StackState state_;  // guarded by mu_
    std::atomic<std::uint64_t> version_{0};
};

}  // namespace ble
