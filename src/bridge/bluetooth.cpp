#include "bridge/bluetooth.h"

#include <string>

#include "ble/peripheral.h"
#include "bridge/bluetooth_status.h"
#include "bridge/fatal.h"
#include "bridge/log.h"
#include "bridge/service_status.h"
#include "dbus/connection.h"
#include "loop/condition.h"
#include "loop/loop.h"

namespace bridge {

// events by value: the signature is shared with the listener's start-up code.
void ExposeBluetooth(
    std::shared_ptr<EventQueue> events) {  // NOLINT(performance-unnecessary-value-param)
    loop::Loop* mainLoop = loop::Loop::current();
    if (!mainLoop) {
        fatalStop(common::Error("bluetooth: not on the program's event loop"));
    }
    std::unique_ptr<dbus::Connection> conn =
        must(dbus::Connection::openSystemBus(mainLoop->event()));
    // The bus is gone for good: the service manager restarts us.
    conn->onEnd([](const common::Error& why) { fatalStop(why); });

    // The first set-up runs on the loop; a reading that comes meanwhile waits
    // in the queue's one slot.
    loop::OneShot advertised;
    ble::Peripheral peripheral(*conn, "hci0",
                               {
                                   [](const common::Error& why) { fatalStop(why); },
                                   [&advertised] {
                                       if (bluetoothStatusHooks.setUpDone) {
                                           bluetoothStatusHooks.setUpDone();
                                       }
                                       advertised.set();
                                   },
                                   [](ble::Absence absence) {
                                       if (bluetoothStatusHooks.waiting) {
                                           bluetoothStatusHooks.waiting(absence);
                                       }
                                   },
                                   [](std::size_t apps) {
                                       if (bluetoothStatusHooks.appsConnected) {
                                           bluetoothStatusHooks.appsConnected(apps);
                                       }
                                   },
                               });
    peripheral.start();
    advertised.wait();
    must(serviceStatus().startPings(mainLoop->event()));

    while (std::optional<Event> event = events->receive()) {
        peripheral.reading(event->Power, event->Cadence);
    }
    logMsg("bt: BLE advertising stopped");
}

}  // namespace bridge
