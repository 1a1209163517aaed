#!/usr/bin/env python3
"""The smallest Cycling Power peripheral a Python developer would write on BlueZ:
dbus-python on a GLib loop, one service with Measurement (notify) and Feature
(read), an advertisement, and a timer that notifies the 8-byte measurement.

  --rate HZ   notifications a second (default 4; 0: no timer, for the idle count)
"""

import argparse
import struct

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BASE = "0000%s-0000-1000-8000-00805f9b34fb"
PROPS = "org.freedesktop.DBus.Properties"
CHRC = "org.bluez.GattCharacteristic1"


class Object(dbus.service.Object):
    """One exported object with its properties under one interface."""

    def __init__(self, bus, path, iface, props):
        super().__init__(bus, path)
        self.path, self.iface, self.props = dbus.ObjectPath(path), iface, props

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props if iface == self.iface else {}

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass


class Characteristic(Object):
    def __init__(self, bus, path, service, uuid, flags, value):
        super().__init__(bus, path, CHRC, {"UUID": BASE % uuid, "Service": service,
                                           "Flags": dbus.Array(flags, signature="s"),
                                           "Value": dbus.ByteArray(value)})
        self.notifying = False

    @dbus.service.method(CHRC, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        return self.props["Value"][int(options.get("offset", 0)):]

    @dbus.service.method(CHRC)
    def StartNotify(self):
        self.notifying = True

    @dbus.service.method(CHRC)
    def StopNotify(self):
        self.notifying = False

    def set_value(self, value):
        self.props["Value"] = dbus.ByteArray(value)
        if self.notifying:
            self.PropertiesChanged(CHRC, {"Value": self.props["Value"]}, [])


class Application(dbus.service.Object):
    def __init__(self, bus, objects):
        super().__init__(bus, "/app")
        self.objects = objects

    @dbus.service.method("org.freedesktop.DBus.ObjectManager", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {o.path: {o.iface: o.props} for o in self.objects}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rate", type=float, default=4.0)
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    service = Object(bus, "/app/service0", "org.bluez.GattService1",
                     {"UUID": BASE % "1818", "Primary": True})
    measurement = Characteristic(bus, "/app/service0/char0", service.path, "2a63", ["notify"],
                                 bytes(8))
    feature = Characteristic(bus, "/app/service0/char1", service.path, "2a65", ["read"],
                             struct.pack("<I", 0x08))  # crank revolution data
    app = Application(bus, [service, measurement, feature])
    advertisement = Object(bus, "/advertisement", "org.bluez.LEAdvertisement1",
                           {"Type": "peripheral", "LocalName": "Kolvarin",
                            "ServiceUUIDs": dbus.Array([BASE % "1818"], signature="s")})

    loop = GLib.MainLoop()
    adapter = bus.get_object("org.bluez", "/org/bluez/hci0")

    def failed(error):
        print("failed:", error, flush=True)
        loop.quit()

    dbus.Interface(adapter, "org.bluez.GattManager1").RegisterApplication(
        app, {}, reply_handler=lambda: print("registered", flush=True), error_handler=failed)
    dbus.Interface(adapter, "org.bluez.LEAdvertisingManager1").RegisterAdvertisement(
        advertisement.path, {}, reply_handler=lambda: None, error_handler=failed)

    # 90 rpm as the bridge counts it: crank revolutions and their time in 1/1024 s.
    crank = {"revs": 0, "time": 0}

    def tick():
        crank["revs"] = (crank["revs"] + 1) & 0xFFFF
        crank["time"] = (crank["time"] + 683) & 0xFFFF
        measurement.set_value(struct.pack("<HhHH", 0x0020, 250, crank["revs"], crank["time"]))
        return True

    if args.rate > 0:
        GLib.timeout_add(int(1000 / args.rate), tick)
    loop.run()


if __name__ == "__main__":
    main()
