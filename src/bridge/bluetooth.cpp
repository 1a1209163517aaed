#include "bridge/bluetooth.h"

#include "ble/adapter.h"
#include "bridge/fatal.h"
#include "bridge/log.h"
#include "bridge/notifier.h"
#include "bridge/service_status.h"

namespace bridge {

namespace {

constexpr std::uint16_t bleCyclingPowerServiceUUID = 0x1818;
constexpr std::uint16_t bleCyclingPowerFeatureCharacteristic = 0x2A65;
constexpr std::uint16_t bleCyclingPowerMeasurementCharacteristic = 0x2A63;
constexpr const char* bleLocalName = "Kolvarincranklet";

// The default adapter; used by the main thread only.
ble::Adapter adapter("hci0");

}  // namespace

// events by value: the signature is shared with the listener's start-up code.
void ExposeBluetooth(
    std::shared_ptr<EventQueue> events) {  // NOLINT(performance-unnecessary-value-param)
    must(adapter.enable());

    ble::Characteristic powerChar;
    must(adapter.addService(ble::Service{
        ble::Uuid::fromShort(bleCyclingPowerServiceUUID),
        {
            {nullptr,
             ble::Uuid::fromShort(bleCyclingPowerFeatureCharacteristic),
             {0x00, 0x00, 0x00, 0x00},
             ble::permissionRead},
            {&powerChar,
             ble::Uuid::fromShort(bleCyclingPowerMeasurementCharacteristic),
             {},
             ble::permissionNotify},
        },
    }));

    ble::Advertisement& advertisement = adapter.defaultAdvertisement();
    must(advertisement.configure(ble::AdvertisementOptions{
        bleLocalName, {ble::Uuid::fromShort(bleCyclingPowerServiceUUID)}}));
    must(advertisement.start());
    logMsg("bt: BLE advertising...");
    must(serviceStatus().startPings(*adapter.connection()));
    serviceStatus().bluetoothReady();

    runPowerNotifier(
        *events, [] { return std::chrono::steady_clock::now(); },
        [&](std::span<const std::uint8_t> value) { return powerChar.write(value); });
}

}  // namespace bridge
