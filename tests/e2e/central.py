#!/usr/bin/python3
"""BLE central for the end-to-end guest, a stand-in for a phone app: through
bluetoothd's D-Bus API on one adapter it discovers the peripheral by its
advertised name and the Cycling Power service 0x1818, connects, reads the
Cycling Power Feature, enables notifications on the Cycling Power
Measurement and records every value with a CLOCK_MONOTONIC time stamp.

Usage: central.py --events FILE [--adapter hci1] [--name N] [--timeout S]
                  [--reconnect | --plain-att [--heart-rate]]
Writes one JSON object per line to FILE: {"t": seconds, "ev": name, ...}.
Events: discovering, candidate, connect, connected, resolved, feature,
subscribed, notify (with "hex"), service-removed, disconnected,
rediscovering, error. With --reconnect it looks for the peripheral again
once it has lost it, as an app does. Runs until SIGTERM/SIGINT or the
timeout.

With --plain-att bluetoothd only finds the peripheral; the central then
connects and speaks ATT itself on the connection's one ATT channel, as a
phone does: bluetoothd's own GATT client announces support for "multiple
handle value notifications", and the peripheral then sends every value in
that form (opcode 0x23), over EATT or not, which decoders such as
Wireshark 4.0 do not read. It also records "sensor-location" and the
characteristics it found ("resolved" gains "chars", and "services": every
primary service as [UUID, first handle, last handle]). With --heart-rate it
also subscribes to the Heart Rate Measurement of the Heart Rate service
(recorded as "hr-notify" with "hex") and reads its Body Sensor Location
("body-sensor-location"); "resolved" gains "hr_chars".
"""
import argparse
import ctypes
import json
import os
import select
import signal
import socket
import struct
import sys
import threading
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
SENSOR_LOCATION_UUID = "00002a5d-0000-1000-8000-00805f9b34fb"
HR_SERVICE_UUID = "0000180d-0000-1000-8000-00805f9b34fb"
HR_MEASUREMENT_UUID = "00002a37-0000-1000-8000-00805f9b34fb"
BODY_SENSOR_LOCATION_UUID = "00002a38-0000-1000-8000-00805f9b34fb"
BASE_UUID_TAIL = "-0000-1000-8000-00805f9b34fb"


def uuid_text(raw):
    """A UUID of an ATT PDU (2 or 16 bytes, little-endian) as bluetoothd's text."""
    if len(raw) == 2:
        return f"{struct.unpack('<H', raw)[0]:08x}" + BASE_UUID_TAIL
    h = raw[::-1].hex()
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


# Characteristic properties in bluetoothd's Flags spelling, lowest bit first.
PROPERTY_FLAGS = ["broadcast", "read", "write-without-response", "write", "notify",
                  "indicate", "authenticated-signed-writes", "extended-properties"]

ATT_ERROR_RSP, ATT_MTU_REQ, ATT_MTU_RSP = 0x01, 0x02, 0x03
ATT_FIND_INFO_REQ, ATT_FIND_INFO_RSP = 0x04, 0x05
ATT_READ_BY_TYPE_REQ, ATT_READ_BY_TYPE_RSP = 0x08, 0x09
ATT_READ_REQ, ATT_READ_RSP = 0x0A, 0x0B
ATT_READ_BY_GROUP_REQ, ATT_READ_BY_GROUP_RSP = 0x10, 0x11
ATT_WRITE_REQ, ATT_WRITE_RSP = 0x12, 0x13
ATT_NOTIFY, ATT_INDICATE, ATT_CONFIRM = 0x1B, 0x1D, 0x1E
ATT_ERROR_NOT_SUPPORTED, ATT_ERROR_NOT_FOUND = 0x06, 0x0A
# Requests that carry a starting handle first: answered "attribute not found".
ATT_RANGE_REQUESTS = {0x04, 0x06, 0x08, 0x10}
ATT_CID = 4
BDADDR_LE = {"public": 1, "random": 2}


class AttClosed(Exception):
    pass


class PlainAtt(threading.Thread):
    """The central's GATT client on the ATT channel of one LE connection that
    it opens itself (L2CAP socket, fixed channel 4). As a server it has an
    empty database: the peripheral's own requests get "attribute not found",
    so that its discovery of the central ends at once."""

    def __init__(self, local, peer, peer_type, record, done, heart_rate=False):
        super().__init__(daemon=True)
        self.local, self.peer, self.peer_type = local, peer, peer_type
        self.record, self.done = record, done
        self.heart_rate = heart_rate
        self.cancel_r, self.cancel_w = os.pipe()
        self.sock = None
        self.connected = False
        self.measurement = None
        self.hr_measurement = None

    def cancel(self):
        os.write(self.cancel_w, b"x")

    @staticmethod
    def sockaddr(addr, addr_type):
        bdaddr = bytes(int(x, 16) for x in reversed(addr.split(":")))
        return struct.pack("<HH6sHBx", socket.AF_BLUETOOTH, 0, bdaddr, ATT_CID, addr_type)

    def wait(self, events, deadline):
        """Waits for the socket (POLLIN or POLLOUT) or a cancel; False on cancel."""
        p = select.poll()
        p.register(self.sock.fileno(), events)
        p.register(self.cancel_r, select.POLLIN)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from the peripheral")
            for fd, ev in p.poll(None if left == float("inf") else left * 1000):
                if fd == self.cancel_r:
                    return False
                return True

    def open(self):
        # Python's socket module takes no channel or address type for L2CAP:
        # bind and connect go through libc with the kernel's sockaddr_l2.
        libc = ctypes.CDLL(None, use_errno=True)
        self.sock = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_SEQPACKET,
                                  socket.BTPROTO_L2CAP)
        self.sock.setblocking(False)
        a = self.sockaddr(self.local, BDADDR_LE["public"])
        if libc.bind(self.sock.fileno(), a, len(a)) != 0:
            raise OSError(ctypes.get_errno(), "bind: " + os.strerror(ctypes.get_errno()))
        a = self.sockaddr(self.peer, BDADDR_LE.get(self.peer_type, 1))
        if libc.connect(self.sock.fileno(), a, len(a)) != 0:
            err = ctypes.get_errno()
            if err != 115:  # EINPROGRESS
                raise OSError(err, "connect: " + os.strerror(err))
        if not self.wait(select.POLLOUT, time.monotonic() + 40):
            return False
        err = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err:
            raise OSError(err, "connect: " + os.strerror(err))
        return True

    def send(self, pdu):
        self.sock.send(bytes(pdu))

    def recv(self, deadline):
        if not self.wait(select.POLLIN, deadline):
            raise AttClosed("stopped")
        try:
            pdu = self.sock.recv(512)
        except (ConnectionError, OSError) as e:
            raise AttClosed(str(e))
        if not pdu:
            raise AttClosed("connection closed")
        return pdu

    def unsolicited(self, pdu):
        """A PDU that answers none of our requests: the peripheral's own
        request, a notification or an indication."""
        op = pdu[0]
        if op == ATT_NOTIFY and len(pdu) >= 3:
            handle = struct.unpack("<H", pdu[1:3])[0]
            if handle == self.measurement:
                self.record("notify", hex=pdu[3:].hex())
            elif handle == self.hr_measurement:
                self.record("hr-notify", hex=pdu[3:].hex())
            else:
                self.record("other-notify", handle=handle, hex=pdu[3:].hex())
        elif op == ATT_INDICATE:
            self.send([ATT_CONFIRM])
        elif op == ATT_MTU_REQ:
            self.send(struct.pack("<BH", ATT_MTU_RSP, 23))
        elif op in ATT_RANGE_REQUESTS and len(pdu) >= 3:
            self.send(struct.pack("<BBHB", ATT_ERROR_RSP, op, struct.unpack("<H", pdu[1:3])[0],
                                  ATT_ERROR_NOT_FOUND))
        elif op & 0x40 == 0 and op % 2 == 0 and op != ATT_CONFIRM:
            # Any other request: not supported (commands, bit 6, get no answer).
            self.send(struct.pack("<BBHB", ATT_ERROR_RSP, op, 0, ATT_ERROR_NOT_SUPPORTED))

    def request(self, pdu, answer):
        """Sends a request and returns its answer (or the error response to it)."""
        self.send(pdu)
        deadline = time.monotonic() + 30
        while True:
            got = self.recv(deadline)
            if got[0] == answer or (got[0] == ATT_ERROR_RSP and len(got) >= 5
                                    and got[1] == pdu[0]):
                return got
            self.unsolicited(got)

    def discover(self, op, answer, start, end, uuid16):
        """Read By Group Type or Read By Type over [start, end]: the list of
        (handle, value bytes) of every attribute found."""
        out = []
        while start <= end:
            rsp = self.request(struct.pack("<BHHH", op, start, end, uuid16), answer)
            if rsp[0] == ATT_ERROR_RSP:
                break
            size, last = rsp[1], start
            for k in range(2, len(rsp) - size + 1, size):
                item = rsp[k:k + size]
                handle = struct.unpack("<H", item[:2])[0]
                out.append((handle, item[2:]))
                last = struct.unpack("<H", item[2:4])[0] if op == ATT_READ_BY_GROUP_REQ else handle
            if last >= end or last < start:
                break
            start = last + 1
        return out

    def characteristics(self, service):
        chars = []
        for handle, v in self.discover(ATT_READ_BY_TYPE_REQ, ATT_READ_BY_TYPE_RSP, service[0],
                                       service[1], 0x2803):
            props, value_handle = v[0], struct.unpack("<H", v[1:3])[0]
            chars.append({"handle": handle, "value_handle": value_handle, "props": props,
                          "uuid": uuid_text(v[3:]),
                          "flags": [f for b, f in enumerate(PROPERTY_FLAGS) if props >> b & 1]})
        return chars

    def subscribe(self, chars, char, service_end, what):
        """Writes 1 to the Client Characteristic Configuration of char: the
        0x2902 descriptor between its value and the next declaration."""
        later = [c["handle"] for c in chars if c["handle"] > char["value_handle"]]
        end = min(later) - 1 if later else service_end
        ccc = None
        start = char["value_handle"] + 1
        while start <= end and ccc is None:
            rsp = self.request(struct.pack("<BHH", ATT_FIND_INFO_REQ, start, end),
                               ATT_FIND_INFO_RSP)
            if rsp[0] == ATT_ERROR_RSP:
                break
            size = 4 if rsp[1] == 1 else 18
            last = start
            for k in range(2, len(rsp) - size + 1, size):
                handle = struct.unpack("<H", rsp[k:k + 2])[0]
                last = handle
                if rsp[1] == 1 and struct.unpack("<H", rsp[k + 2:k + 4])[0] == 0x2902:
                    ccc = handle
                    break
            start = last + 1
        if ccc is None:
            self.record("error", what=what, text="no Client Characteristic Configuration")
            return False
        rsp = self.request(struct.pack("<BHH", ATT_WRITE_REQ, ccc, 0x0001), ATT_WRITE_RSP)
        if rsp[0] != ATT_WRITE_RSP:
            self.record("error", what=what, text=f"ATT error 0x{rsp[4]:02x}")
            return False
        return True

    def read(self, char, ev):
        rsp = self.request(struct.pack("<BH", ATT_READ_REQ, char["value_handle"]), ATT_READ_RSP)
        if rsp[0] == ATT_READ_RSP:
            self.record(ev, hex=rsp[1:].hex())
        else:
            self.record("error", what="read " + ev, text=f"ATT error 0x{rsp[4]:02x}")

    def gatt(self):
        services = []
        for handle, v in self.discover(ATT_READ_BY_GROUP_REQ, ATT_READ_BY_GROUP_RSP, 1, 0xFFFF,
                                       0x2800):
            services.append((handle, struct.unpack("<H", v[:2])[0], uuid_text(v[2:])))
        listed = [[s[2], s[0], s[1]] for s in services]
        cps = next((s for s in services if s[2] == SERVICE_UUID), None)
        if not cps:
            self.record("resolved", service="", feature="", measurement="", flags={},
                        services=listed)
            self.record("error", what="resolve", text="Cycling Power service missing")
            return False
        chars = self.characteristics(cps)
        by_uuid = {c["uuid"]: c for c in chars}
        feature, measurement = by_uuid.get(FEATURE_UUID), by_uuid.get(MEASUREMENT_UUID)
        hrs = next((s for s in services if s[2] == HR_SERVICE_UUID), None)
        hr_chars = self.characteristics(hrs) if hrs and self.heart_rate else []
        hr_by_uuid = {c["uuid"]: c for c in hr_chars}
        extra = {"hr_chars": hr_chars} if self.heart_rate else {}
        self.record("resolved", service=f"handles 0x{cps[0]:04x}-0x{cps[1]:04x}",
                    feature=f"0x{feature['value_handle']:04x}" if feature else "",
                    measurement=f"0x{measurement['value_handle']:04x}" if measurement else "",
                    flags={c["uuid"]: c["flags"] for c in chars}, chars=chars, services=listed,
                    **extra)
        if not (feature and measurement):
            self.record("error", what="resolve", text="Cycling Power characteristics missing")
            return False
        for c, ev in ((feature, "feature"), (by_uuid.get(SENSOR_LOCATION_UUID), "sensor-location")):
            if c:
                self.read(c, ev)
        self.measurement = measurement["value_handle"]
        if not self.subscribe(chars, measurement, cps[1], "StartNotify"):
            return False
        self.record("subscribed")
        if not self.heart_rate:
            return True
        hr = hr_by_uuid.get(HR_MEASUREMENT_UUID)
        if not hr:
            self.record("error", what="resolve", text="Heart Rate Measurement missing")
            return False
        if BODY_SENSOR_LOCATION_UUID in hr_by_uuid:
            self.read(hr_by_uuid[BODY_SENSOR_LOCATION_UUID], "body-sensor-location")
        self.hr_measurement = hr["value_handle"]
        if not self.subscribe(hr_chars, hr, hrs[1], "StartNotify heart rate"):
            return False
        self.record("hr-subscribed")
        return True

    def run(self):
        try:
            if not self.open():
                return
            self.connected = True
            self.record("connected", path=self.peer)
            if self.gatt():
                while True:
                    self.unsolicited(self.recv(float("inf")))
        except AttClosed as e:
            if str(e) != "stopped":
                self.record("disconnected", path=self.peer, text=str(e))
        except (OSError, TimeoutError) as e:
            self.record("error", what="plain ATT", text=str(e))
        finally:
            if self.sock is not None:
                self.sock.close()
            self.done(self)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--adapter", default="hci1")
    ap.add_argument("--name", default="Kolvarincranklet")
    ap.add_argument("--events", required=True)
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--reconnect", action="store_true")
    ap.add_argument("--plain-att", action="store_true")
    ap.add_argument("--heart-rate", action="store_true")
    args = ap.parse_args()

    out = open(args.events, "a", buffering=1)
    t0 = time.monotonic()
    out_lock = threading.Lock()

    def record(ev, **kw):
        kw.update(t=time.monotonic(), ev=ev)
        with out_lock:
            out.write(json.dumps(kw) + "\n")
        if not args.quiet:
            detail = " ".join(f"{k}={v}" for k, v in kw.items() if k not in ("t", "ev"))
            if ev == "notify" and len(kw["hex"]) == 16:
                flags, power, revs, when = struct.unpack("<HHHH", bytes.fromhex(kw["hex"]))
                detail = f"power {power:4d} W  crank revs {revs:5d}  last crank event {when:5d}/1024 s"
            print(f"central: [{kw['t'] - t0:7.2f}] {ev} {detail}", flush=True)

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    apath = "/org/bluez/" + args.adapter
    adapter_obj = bus.get_object(BLUEZ, apath)
    dbus.Interface(adapter_obj, PROPS).Set("org.bluez.Adapter1", "Powered", True)
    adapter = dbus.Interface(adapter_obj, "org.bluez.Adapter1")
    adapter_props = dbus.Interface(adapter_obj, PROPS).GetAll("org.bluez.Adapter1")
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
             "receiver": None, "att": None}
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

    def att_done(link):
        GLib.idle_add(lambda: att_ended(link))

    def att_ended(link):
        if st["att"] is link:
            st["att"] = None
            st["connecting"] = False
            if not link.connected and st["device"] and st["tries"] < 5:
                connect()
        return False

    def connect_plain(path):
        try:
            p = props_of(path)
        except dbus.DBusException as e:
            st["connecting"] = False
            record("error", what="Connect", text=str(e.get_dbus_name()))
            return
        link = PlainAtt(str(adapter_props["Address"]), str(p["Address"]),
                        str(p.get("AddressType", "public")), record, att_done, args.heart_rate)
        st["att"] = link
        link.start()

    def connect():
        path = st["device"]
        st["tries"] += 1
        st["connecting"] = True
        record("connect", path=path, attempt=st["tries"])
        if args.plain_att:
            connect_plain(path)
            return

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
        if st["att"] is not None and st["att"].connected:
            return
        old = st["device"]
        record("candidate", path=path, address_type=str(dev.get("AddressType", "")),
               replaces=old or "")
        st["device"] = path
        st["tries"] = 0
        if args.plain_att:
            if st["att"] is not None:
                st["att"].cancel()
                st["att"] = None
            connect()
            return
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
        if args.plain_att and path == st["device"]:
            # The connection is the central's own; bluetoothd only found it.
            if changed.get("Connected") and st["discovering"]:
                st["discovering"] = False
                adapter.StopDiscovery(reply_handler=lambda: None, error_handler=lambda e: None)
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
        if st["service"] is not None or args.plain_att:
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

    def start_discovery(attempt=1):
        def failed(e):
            # A bluetoothd that has just started may still be busy with the
            # adapter for a moment.
            if e.get_dbus_name() == "org.bluez.Error.InProgress" and attempt < 40:
                GLib.timeout_add(250, lambda: start_discovery(attempt + 1))
            else:
                record("error", what="StartDiscovery", text=str(e.get_dbus_name()))
        adapter.StartDiscovery(reply_handler=lambda: record("discovering", adapter=args.adapter),
                               error_handler=failed)
        return False
    start_discovery()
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
    link = st["att"]
    if link is not None:
        link.cancel()
        link.join(10)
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
