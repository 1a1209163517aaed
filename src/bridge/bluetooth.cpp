#include "bridge/bluetooth.h"

#include <atomic>
#include <optional>
#include <string>

#include "ble/adapter.h"
#include "bridge/bluetooth_status.h"
#include "bridge/fatal.h"
#include "bridge/log.h"
#include "bridge/notifier.h"
#include "bridge/service_status.h"
#include "common/quote.h"

namespace bridge {

namespace {

constexpr std::uint16_t bleCyclingPowerServiceUUID = 0x1818;
constexpr std::uint16_t bleCyclingPowerFeatureCharacteristic = 0x2A65;
constexpr std::uint16_t bleCyclingPowerMeasurementCharacteristic = 0x2A63;
constexpr std::uint16_t bleSensorLocationCharacteristic = 0x2A5D;
constexpr std::uint16_t bleCyclingPowerSensorAppearance = 0x0484;
constexpr const char* bleLocalName = "Kolvarincranklet";
// Cycling Power Feature bit 3: every measurement carries crank revolution data.
constexpr std::uint8_t bleCrankRevolutionDataSupported = 0x08;
// Sensor Location "Other": where the trainer measures is not known here.
constexpr std::uint8_t bleSensorLocationOther = 0x00;

// The default adapter; used by the main thread only.
ble::Adapter adapter("hci0");

void advertising() {
    logMsg("bt: BLE advertising...");
    if (bluetoothStatusHooks.setUpDone) {
        bluetoothStatusHooks.setUpDone();
    }
}

BluetoothAbsence absenceOf(const ble::StackState& state) {
    if (!state.stackPresent) {
        return BluetoothAbsence::StackGone;
    }
    if (!state.adapterPresent) {
        return BluetoothAbsence::AdapterGone;
    }
    return BluetoothAbsence::Unpowered;
}

void logAbsence(BluetoothAbsence absence) {
    switch (absence) {
        case BluetoothAbsence::StackGone:
            logMsg("bt: bluetoothd went away, waiting for it");
            break;
        case BluetoothAbsence::AdapterGone:
            logMsgf("bt: adapter %s went away, waiting for it", adapter.id().c_str());
            break;
        case BluetoothAbsence::Unpowered:
            logMsgf("bt: adapter %s powered off, waiting for it to be powered on",
                    adapter.id().c_str());
            break;
    }
}

// Follows the stack for the notifier: when it goes, says so (once, and again
// only when it goes farther away); when it is back, registers again.
// Thread-safe: pending(). settle() belongs to the main thread.
class StackLink final : public NotifierLink {
  public:
    bool pending() const override { return adapter.stackVersion() != settled_.load(); }

    bool settle() override {
        settled_.store(adapter.stackVersion());
        const ble::StackState state = adapter.stackState();
        if (!state.ready()) {
            const BluetoothAbsence absence = absenceOf(state);
            if (!logged_ || absence > *logged_) {
                logAbsence(absence);
                logged_ = absence;
                if (bluetoothStatusHooks.waiting) {
                    bluetoothStatusHooks.waiting(absence);
                }
            }
            up_ = false;
            return false;
        }
        if (!up_ || state.losses != setUpLosses_) {
            // Registrations made before a loss may be gone: all again.
            setUpLosses_ = state.losses;
            must(adapter.registerAgain());
            advertising();
        }
        up_ = true;
        logged_.reset();
        return true;
    }

  private:
    std::atomic<std::uint64_t> settled_{0};
    bool up_ = true;                 // registered with the stack as it is now
    std::uint64_t setUpLosses_ = 0;  // the stack's losses when last registered
    std::optional<BluetoothAbsence> logged_;
};

}  // namespace

// events by value: the signature is shared with the listener's start-up code.
void ExposeBluetooth(
    std::shared_ptr<EventQueue> events) {  // NOLINT(performance-unnecessary-value-param)
    must(adapter.enable());
    // The bus is gone for good, or its loop: the service manager restarts us.
    adapter.onConnectionEnd([](const common::Error& why) { fatalStop(why); });
    StackLink link;
    must(adapter.watchStack({
        [events] { events->wakeReceivers(); },
        [](const std::string& address, bool connected) {
            logMsgf("bt: app %s: %s", connected ? "connected" : "disconnected",
                    common::escapeUnprintable(address).c_str());
        },
        [](std::size_t apps) {
            if (bluetoothStatusHooks.appsConnected) {
                bluetoothStatusHooks.appsConnected(apps);
            }
        },
    }));

    ble::Characteristic powerChar;
    must(adapter.addService(ble::Service{
        ble::Uuid::fromShort(bleCyclingPowerServiceUUID),
        {
            {nullptr,
             ble::Uuid::fromShort(bleCyclingPowerFeatureCharacteristic),
             {bleCrankRevolutionDataSupported, 0x00, 0x00, 0x00},
             ble::permissionRead},
            {&powerChar,
             ble::Uuid::fromShort(bleCyclingPowerMeasurementCharacteristic),
             {},
             ble::permissionNotify},
            {nullptr,
             ble::Uuid::fromShort(bleSensorLocationCharacteristic),
             {bleSensorLocationOther},
             ble::permissionRead},
        },
    }));

    ble::Advertisement& advertisement = adapter.defaultAdvertisement();
    // Apps find it by the general discovery procedure and show it as a power sensor.
    must(advertisement.configure(ble::AdvertisementOptions{
        bleLocalName,
        {ble::Uuid::fromShort(bleCyclingPowerServiceUUID)},
        true,
        bleCyclingPowerSensorAppearance,
    }));
    must(advertisement.start());
    advertising();
    must(serviceStatus().startPings(*adapter.connection()));

    runPowerNotifier(
        *events, [] { return std::chrono::steady_clock::now(); },
        [&](std::span<const std::uint8_t> value) { return powerChar.write(value); }, &link);
}

}  // namespace bridge
