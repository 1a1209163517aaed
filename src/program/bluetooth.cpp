#include "program/bluetooth.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "log/log.h"
#include "program/bluetooth_status.h"
#include "program/fatal.h"
#include "program/set_up_hint.h"
#include "service/service_status.h"

namespace program {

namespace {

ble::Profile profileOf(const BluetoothSettings& settings) {
    ble::Profile profile = ble::cyclingPowerProfile();
    profile.advertisement.localName = settings.localName;
    if (settings.heartRate) {
        ble::addHeartRate(profile);
    }
    return profile;
}

}  // namespace

std::unique_ptr<Bluetooth> ExposeBluetooth(sd_event* loop, const BluetoothSettings& settings) {
    auto side = std::make_unique<Bluetooth>();
    side->conn = must(dbus::Connection::openSystemBus(loop));
    // The bus is gone for good: the service manager restarts us.
    side->conn->onEnd([](const common::Error& why) { fatalStop(why); });
    side->peripheral = std::make_unique<ble::Peripheral>(
        *side->conn, settings.adapter,
        ble::Peripheral::Hooks{
            [adapter = settings.adapter](const common::Error& why) {
                fatalStop(why, bluetoothHint(why, adapter));
            },
            [loop] {
                if (bluetoothStatusHooks.setUpDone) {
                    bluetoothStatusHooks.setUpDone();
                }
                // Once READY is out; a second call does nothing.
                must(service::processStatus().startPings(loop));
            },
            [loop, adapter = settings.adapter](ble::Absence absence) {
                if (bluetoothStatusHooks.waiting) {
                    bluetoothStatusHooks.waiting(absence, adapter);
                }
                // Started before bluetoothd: up and waiting.
                must(service::processStatus().startPings(loop));
            },
            [](std::size_t apps) {
                if (bluetoothStatusHooks.appsConnected) {
                    bluetoothStatusHooks.appsConnected(apps);
                }
            },
        },
        profileOf(settings));
    return side;
}

void runUntilEnd(sd_event* loop) {
    const int r = sd_event_loop(loop);
    if (r < 0) {
        fatalStop(common::Error(std::string("the event loop failed: ") + std::strerror(-r)));
    }
    logging::logMsg("bt: BLE advertising stopped");
    exitProcess(0);
}

}  // namespace program
