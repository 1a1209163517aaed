#!/usr/bin/python3
"""BLE central for the end-to-end guest, a stand-in for a phone app: through
bluetoothd's D-Bus API on one adapter it discovers the peripheral by its
advertised name and the Cycling Power service 0x1818, connects, reads the
Cycling Power Feature, enables notifications on the Cycling Power
Measurement and records every value with a CLOCK_MONOTONIC time stamp.

Usage: central.py --events FILE [--adapter hci1] [--name N] [--timeout S]
                  [--reconnect]
Writes one JSON object per line to FILE: {"t": seconds, "ev": name, ...}.
Events: discovering, candidate, connect, connected, resolved, feature,
subscribed, notify (with "hex"), service-removed, disconnected,
rediscovering, error. With --reconnect it looks for the peripheral again
once it has lost it, as an app does. Runs until SIGTERM/SIGINT or the
timeout.
"""
import argparse
import json
import os
import signal
import struct
import sys
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

BLUEZ = "org.bluez"
OM = "org.freedesktop.DBus.ObjectManager"
PROPS = "org.freedesktop.DBus.Properties"
DEVICE = "org.bluez.Device1"
SERVICE_UUID = "00001818-0000-1000-8000-00805f9b34fb"
FEATURE_UUID = "00002a65-0000-1000-8000-00805f9b34fb"
MEASUREMENT_UUID = "00002a63-0000-1000-8000-00805f9b34fb"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--adapter", default="hci1")
    ap.add_argument("--name", default="Kolvarincranklet")
    ap.add_argument("--events", required=True)
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--reconnect", action="store_true")
    args = ap.parse_args()

    out = open(args.events, "a", buffering=1)
    t0 = time.monotonic()

    def record(ev, **kw):
        kw.update(t=time.monotonic(), ev=ev)
        out.write(json.dumps(kw) + "\n")
        if not args.quiet:
            detail = " ".join(f"{k}={v}" for k, v in kw.items() if k not in ("t", "ev"))
            if ev == "notify":
                flags, power, revs, when = struct.unpack("<HHHH", bytes.fromhex(kw["hex"]))
                detail = f"power {power:4d} W  crank revs {revs:5d}  last crank event {when:5d}/1024 s"
            print(f"central: [{kw['t'] - t0:7.2f}] {ev} {detail}", flush=True)

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    apath = "/org/bluez/" + args.adapter
    adapter_obj = bus.get_object(BLUEZ, apath)
    dbus.Interface(adapter_obj, PROPS).Set("org.bluez.Adapter1", "Powered", True)
    adapter = dbus.Interface(adapter_obj, "org.bluez.Adapter1")
    om = dbus.Interface(bus.get_object(BLUEZ, "/"), OM)
    loop = GLib.MainLoop()

    # Start clean: devices left from an earlier run would not be announced again.
    for path, ifaces in om.GetManagedObjects().items():
        if DEVICE in ifaces and str(path).startswith(apath + "/"):
            try:
                adapter.RemoveDevice(path)
            except dbus.DBusException:
                pass

    fresh = {"device": None, "connected": False, "connecting": False, "tries": 0, "service": None,
             "char": None, "subscribed": False, "scan_age": 0, "discovering": True, "gone": False,
             "receiver": None}
    st = dict(fresh)

    def rediscover():
        """The peripheral is lost: forget it and look for it again."""
        old = st["device"]
        if st["receiver"] is not None:
            st["receiver"].remove()
        st.update(fresh)
        record("rediscovering", old=old or "")
        if old:
            adapter.RemoveDevice(old, reply_handler=lambda: None, error_handler=lambda e: None)
        adapter.StartDiscovery(reply_handler=lambda: None, error_handler=lambda e: None)

    def props_of(path):
        return dbus.Interface(bus.get_object(BLUEZ, path), PROPS).GetAll(DEVICE)

    def matches(dev):
        uuids = [str(u).lower() for u in dev.get("UUIDs", [])]
        name = str(dev.get("Name", dev.get("Alias", "")))
        return SERVICE_UUID in uuids and name == args.name

    def connect():
        path = st["device"]
        st["tries"] += 1
        st["connecting"] = True
        record("connect", path=path, attempt=st["tries"])

        def ok():
            if st["device"] == path:
                st["connecting"] = False

        def failed(e):
            if st["device"] != path:
                return
            st["connecting"] = False
            record("error", what="Connect", text=str(e.get_dbus_name()))
        dbus.Interface(bus.get_object(BLUEZ, path), DEVICE).Connect(
            reply_handler=ok, error_handler=failed, timeout=60)

    def candidate(path, dev):
        path = str(path)
        if st["device"] == path or st["connected"] or not matches(dev):
            return
        old = st["device"]
        record("candidate", path=path, address_type=str(dev.get("AddressType", "")),
               replaces=old or "")
        st["device"] = path
        st["tries"] = 0
        if old:
            # A later device of the same name replaces one that has not
            # connected: cancel its pending Connect.
            dbus.Interface(bus.get_object(BLUEZ, old), DEVICE).Disconnect(
                reply_handler=lambda: None, error_handler=lambda e: None)
        connect()

    def find_gatt():
        service = feature = measurement = None
        st["flags"] = {}
        objs = om.GetManagedObjects()
        for path, ifaces in objs.items():
            s = ifaces.get("org.bluez.GattService1")
            if s and str(path).startswith(st["device"] + "/") and str(s["UUID"]).lower() == SERVICE_UUID:
                service = str(path)
        for path, ifaces in objs.items():
            c = ifaces.get("org.bluez.GattCharacteristic1")
            if c and service and str(c["Service"]) == service:
                st["flags"][str(c["UUID"]).lower()] = [str(f) for f in c.get("Flags", [])]
                if str(c["UUID"]).lower() == FEATURE_UUID:
                    feature = str(path)
                elif str(c["UUID"]).lower() == MEASUREMENT_UUID:
                    measurement = str(path)
        return service, feature, measurement

    def on_value(iface, changed, invalidated, path=None):
        if iface == "org.bluez.GattCharacteristic1" and "Value" in changed and path == st["char"]:
            record("notify", hex=bytes(changed["Value"]).hex())

    def resolved():
        if st["service"] is not None:
            return
        service, feature, measurement = find_gatt()
        record("resolved", service=service or "", feature=feature or "",
               measurement=measurement or "", flags=st["flags"])
        st["service"], st["char"] = service or "", measurement
        if st["discovering"]:
            st["discovering"] = False
            adapter.StopDiscovery(reply_handler=lambda: None, error_handler=lambda e: None)
        if not (service and feature and measurement):
            record("error", what="resolve", text="Cycling Power service or characteristics missing")
            # A connection that raced a replaced candidate can come up without
            # the services: look for the peripheral again.
            rediscover()
            return
        if feature:
            fch = dbus.Interface(bus.get_object(BLUEZ, feature), "org.bluez.GattCharacteristic1")
            try:
                record("feature", hex=bytes(fch.ReadValue({})).hex())
            except dbus.DBusException as e:
                record("error", what="ReadValue", text=str(e.get_dbus_name()))
        if not measurement:
            return
        st["receiver"] = bus.add_signal_receiver(on_value, "PropertiesChanged", PROPS, BLUEZ,
                                                 measurement, path_keyword="path")
        mch = dbus.Interface(bus.get_object(BLUEZ, measurement), "org.bluez.GattCharacteristic1")

        def subscribed():
            st["subscribed"] = True
            record("subscribed")
        mch.StartNotify(reply_handler=subscribed,
                        error_handler=lambda e: record("error", what="StartNotify",
                                                       text=str(e.get_dbus_name())))

    def on_props(iface, changed, invalidated, path=None):
        path = str(path)
        if iface != DEVICE or not path.startswith(apath + "/"):
            return
        if path != st["device"]:
            if "UUIDs" in changed or "Name" in changed:
                try:
                    candidate(path, props_of(path))
                except dbus.DBusException:
                    pass
            return
        if "Connected" in changed:
            if changed["Connected"]:
                if not st["connected"]:
                    st["connected"] = True
                    record("connected", path=path)
            elif st["connected"]:
                st["connected"] = False
                record("disconnected", path=path)
                if args.reconnect:
                    rediscover()
                    return
        if changed.get("ServicesResolved"):
            resolved()

    def on_added(path, ifaces):
        if DEVICE in ifaces and str(path).startswith(apath + "/"):
            candidate(path, ifaces[DEVICE])

    def on_removed(path, ifaces):
        if st["service"] and str(path) == st["service"] and "org.bluez.GattService1" in ifaces:
            record("service-removed", path=str(path))
            if args.reconnect:
                rediscover()

    def tick():
        if st["device"] is None:
            # btvirt reports an advertiser only when scanning or advertising
            # is switched on: restart discovery now and then as a fallback.
            st["scan_age"] += 1
            if st["scan_age"] >= 4:
                st["scan_age"] = 0
                adapter.StopDiscovery(reply_handler=lambda: adapter.StartDiscovery(
                    reply_handler=lambda: None, error_handler=lambda e: None),
                    error_handler=lambda e: None)
            return True
        if st["service"] is not None:
            return True
        # Signals can be missed around a connection: poll the state as well.
        try:
            p = props_of(st["device"])
        except dbus.DBusException:
            return True
        if p.get("Connected") and not st["connected"]:
            st["connected"] = True
            record("connected", path=st["device"])
        if p.get("ServicesResolved"):
            resolved()
        elif not p.get("Connected") and not st["connecting"] and st["tries"] < 5:
            connect()
        return True

    bus.add_signal_receiver(on_added, "InterfacesAdded", OM, BLUEZ)
    bus.add_signal_receiver(on_removed, "InterfacesRemoved", OM, BLUEZ)
    bus.add_signal_receiver(on_props, "PropertiesChanged", PROPS, BLUEZ, path_keyword="path")
    adapter.SetDiscoveryFilter({"Transport": "le"})
    # Just after the controller is powered again bluetoothd may still be
    # starting a discovery of its own (InProgress): ask again for a while.
    for attempt in range(50):
        try:
            adapter.StartDiscovery()
            break
        except dbus.DBusException as e:
            if e.get_dbus_name() != "org.bluez.Error.InProgress" or attempt == 49:
                raise
            time.sleep(0.2)
    record("discovering", adapter=args.adapter)
    for path, ifaces in om.GetManagedObjects().items():
        on_added(path, ifaces)
    GLib.timeout_add(500, tick)

    def stop(*_):
        loop.quit()
        return False
    GLib.timeout_add(int(args.timeout * 1000), stop)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, stop)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGINT, stop)
    loop.run()
    connected = False
    if st["device"]:
        try:
            connected = bool(props_of(st["device"]).get("Connected"))
        except dbus.DBusException:
            pass
    if connected:
        # Leave as a phone app does: disconnect.
        try:
            dbus.Interface(bus.get_object(BLUEZ, st["device"]), DEVICE).Disconnect(timeout=10)
            record("disconnect")
        except dbus.DBusException as e:
            record("error", what="Disconnect", text=str(e.get_dbus_name()))
    record("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
