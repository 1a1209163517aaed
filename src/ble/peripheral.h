#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ble/advertisement.h"
#include "ble/gatt.h"
#include "ble/notifier.h"
#include "ble/stack_watch.h"
#include "common/event.h"
#include "common/result.h"
#include "dbus/connection.h"
#include "stick/event.h"

namespace ble {

// What the peripheral waits for, the farthest first.
enum class Absence {
    Unpowered = 1,    // the adapter is there but powered off
    AdapterGone = 2,  // bluetoothd is there, the adapter is not
    StackGone = 3,    // org.bluez has no owner
};

// What the peripheral serves: the application, which of its characteristics
// carries the measurements, and the advertisement.
struct Profile {
    Service service;
    std::size_t measurement = 0;
    AdvertisementOptions advertisement;
    // The Heart Rate service after it, when a strap is passed on, and its
    // measurement's index among all the characteristics.
    std::optional<Service> heartRate;
    std::size_t heartRateMeasurement = 0;
};

// The adapter served on unless told otherwise.
inline constexpr const char* bleDefaultAdapter = "hci0";
// True for a controller's name as the kernel gives it, hci<N> (N without a
// leading zero, at most 4 digits): it becomes the object path
// /org/bluez/<name> and hciconfig's argument, so nothing else may pass.
bool isAdapterName(std::string_view name) noexcept;

// The local name apps see unless told otherwise.
inline constexpr const char* bleLocalName = "Kolvarincranklet";

// The Cycling Power sensor: Feature (crank revolution data supported),
// Measurement, Sensor Location (Other); advertised as "Kolvarincranklet", a
// discoverable cycling power sensor.
Profile cyclingPowerProfile();

// Adds the Heart Rate service: Measurement, Body Sensor Location (Chest),
// advertised after the Cycling Power service.
void addHeartRate(Profile& profile);

// The BLE peripheral on one adapter: registers with BlueZ, follows the stack
// and registers again when it comes back, and notifies every reading. Each
// step of a registration is one call whose reply runs the next; readings keep
// flowing meanwhile. Logs its "bt: " lines. Error policy: a refused
// registration goes to the failed hook (no adapter object is of kind
// NotFound); nothing is retried. Loop thread only; the connection must
// outlive it. It is the stick session's sink: a reading comes in the call
// that brought its page.
class Peripheral final : public stick::ReadingSink {
  public:
    enum class Phase {
        Idle,                     // made, not started
        StartingWatch,            // the first set-up only: subscribes, asks what the stack holds
        ReadingAddress,           // proves that the adapter exists
        TakingBackAdvertisement,  // registering again where the adapter object stayed
        TakingBackApplication,
        RegisteringApplication,
        SettingAlias,  // to the local name, when there is one
        RegisteringAdvertisement,
        SettingDiscoverable,
        Advertising,  // registered: readings are notified
        Waiting,      // the stack is away (or not there yet): readings are dropped
        Failed,       // a refusal; the end
    };

    // Each may be empty.
    struct Hooks {
        std::function<void(const common::Error&)> failed;  // a registration refused: fatal
        std::function<void()> ready;                       // after every "bt: BLE advertising..."
        std::function<void(Absence)> waiting;              // went away, or farther away
        std::function<void(std::size_t apps)> appsConnected;
    };

    Peripheral(dbus::Connection& conn, std::string adapterId, Hooks hooks,
               Profile profile = cyclingPowerProfile(), common::Now now = common::Clock::now);
    ~Peripheral() override;
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;

    // The set-up: watch, address, application, alias, advertisement,
    // discoverable, then "bt: BLE advertising...". Once. With bluetoothd not
    // on the bus yet it waits for it ("bt: waiting for bluetoothd") as after
    // a loss.
    void start();

    // One reading. Registered: crank, emit, log. Away: it turns the crank and
    // is dropped (counted). While a registration is under way (the first
    // set-up, or registering again): held in one slot, and one more is
    // dropped with "ant: dropped event, buffer full"; the held one goes out
    // once advertising, or is counted as dropped if the stack went away.
    void reading(const stick::Event& event) override;
    // One page of the followed strap: notified while registered (a profile
    // with the Heart Rate service only), else dropped.
    void heartRate(const stick::HeartRateEvent& event) override;

    Phase phase() const noexcept { return phase_; }
    // As read at the last registration.
    const std::string& address() const noexcept { return address_; }

  private:
    using Step = void (Peripheral::*)(sd_bus_message*, const dbus::CallError*);

    // Sends one call of the chain; its reply (or the error of a call that
    // could not be sent) goes to step.
    void send(const char* interface, const char* member,
              const std::function<int(sd_bus_message*)>& appendArgs, Step step);
    void fail(const common::Error& why);

    void startWatch();
    void onWatchStarted(std::optional<common::Error> error);
    void readAddress();
    void onAddress(sd_bus_message* reply, const dbus::CallError* error);
    std::unique_ptr<Notifier> makeNotifier();
    void registerApplication();
    void onApplicationRegistered(sd_bus_message* reply, const dbus::CallError* error);
    void setAlias();
    void onAlias(sd_bus_message* reply, const dbus::CallError* error);
    void registerAdvertisement();
    void onAdvertisementRegistered(sd_bus_message* reply, const dbus::CallError* error);
    void onDiscoverable(sd_bus_message* reply, const dbus::CallError* error);
    void onAdvertisementTakenBack(sd_bus_message* reply, const dbus::CallError* error);
    void onApplicationTakenBack(sd_bus_message* reply, const dbus::CallError* error);
    void advertising();
    // The held reading, if any, to the notifier.
    void releaseHeld();

    // After a change of the stack, and at the end of a registration: notes
    // that the stack went away, or registers again once it is back.
    void settle();
    void registerAgain();

    dbus::Connection& conn_;
    const std::string adapterId_;
    const std::string adapterPath_;
    Hooks hooks_;
    const Profile profile_;
    common::Now now_;

    Phase phase_ = Phase::Idle;
    std::string address_;
    std::optional<Absence> logged_;       // the farthest absence logged since the last registration
    bool advertised_ = false;             // registered once at least
    std::uint64_t registeredLosses_ = 0;  // the stack's losses when last registered
    std::uint64_t registeredAt_ = 0;      // its adapter losses when last registered
    std::optional<stick::Event> held_;

    std::unique_ptr<Notifier> notifier_;                    // from the end of the first set-up
    std::unique_ptr<HeartRateNotifier> heartRateNotifier_;  // likewise, with the service
    std::unique_ptr<StackWatch> watch_;
    std::unique_ptr<Application> application_;
    std::unique_ptr<Advertisement> advertisement_;
    dbus::SlotPtr call_;  // the chain's call in flight
};

}  // namespace ble
