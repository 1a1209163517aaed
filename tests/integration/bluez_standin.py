#!/usr/bin/env python3
"""A stand-in for bluetoothd on a private bus, for the test suite.

Owns org.bluez and serves /org/bluez/hci0 (Adapter1 properties, GattManager1,
LEAdvertisingManager1) and an object manager at / that lists the adapter and
its devices and announces them coming and going. Like bluetoothd it calls back
into the registering program (GetManagedObjects, GetAll) before it replies,
checks what bluetoothd checks, then acts as a central would: reads every
readable characteristic (with and without an offset), turns notifications on
and records every value the program announces ("value"; "stray-value" for one
of no registered application). Everything it sees goes to stdout, one line
each.

  --no-adapter            serve no adapter object at all
  --fail STEP=NAME[:TEXT] answer STEP with error NAME (with TEXT as its
                          argument, or with no argument); STEP is one of
                          address, register-application, alias,
                          register-advertisement, discoverable
  --silent STEP           never answer STEP

Commands on standard input, one a line, each acknowledged on stdout:
  power off | power on          the adapter's Powered (off also ends Discoverable)
  remove-adapter | add-adapter [off]
                                the adapter object goes (with every registration
                                and device) or comes back (powered unless off)
  connect NAME ADDRESS          the device /org/bluez/hci0/NAME connects;
                                ADDRESS may hold Python escapes such as \x1b
  disconnect NAME | remove-device NAME
"""

import argparse
import codecs
import os
import re
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

ADAPTER_PATH = "/org/bluez/hci0"
PROPS = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
ADAPTER = "org.bluez.Adapter1"
GATT_MANAGER = "org.bluez.GattManager1"
ADV_MANAGER = "org.bluez.LEAdvertisingManager1"
SERVICE = "org.bluez.GattService1"
CHRC = "org.bluez.GattCharacteristic1"
ADVERTISEMENT = "org.bluez.LEAdvertisement1"
DEVICE = "org.bluez.Device1"
CENTRAL = "/org/bluez/hci0/dev_00_11_22_33_44_55"
CALL_TIMEOUT = 25.0  # as bluetoothd

UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
CHRC_FLAGS = {"broadcast", "read", "write-without-response", "write", "notify",
              "indicate", "authenticated-signed-writes", "extended-properties",
              "reliable-write", "writable-auxiliaries", "encrypt-read", "encrypt-write",
              "encrypt-authenticated-read", "encrypt-authenticated-write",
              "secure-read", "secure-write", "authorize"}


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def signature(v):
    if isinstance(v, dbus.Boolean):
        return "b"
    if isinstance(v, dbus.ObjectPath):
        return "o"
    if isinstance(v, dbus.String):
        return "s"
    if isinstance(v, dbus.UInt16):
        return "q"
    if isinstance(v, dbus.Byte):
        return "y"
    if isinstance(v, dbus.ByteArray):
        return "ay"
    if isinstance(v, dbus.Dictionary):
        return "a{%s}" % v.signature
    if isinstance(v, dbus.Array):
        return "a%s" % v.signature
    return type(v).__name__


def text(v):
    sig = signature(v)
    if sig == "b":
        return "true" if v else "false"
    if sig == "ay":
        return bytes(v).hex()
    if sig.startswith("a{"):
        return "{" + ",".join(str(k) for k in v) + "}"
    if sig.startswith("a"):
        return "[" + ",".join(str(x) for x in v) + "]"
    return str(v)


def describe(props):
    return " ".join("%s=%s:%s" % (k, signature(props[k]), text(props[k])) for k in sorted(props))


class Failures:
    def __init__(self, requests):
        self.steps = {}
        for request in requests:
            # The text as the bytes it was given, whatever the locale.
            request = os.fsencode(request).decode("utf-8")
            step, _, rest = request.partition("=")
            name, colon, message = rest.partition(":")
            self.steps[step] = (name, message if colon else None)


def step_of(msg):
    if msg.get_type() != dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL or msg.get_path() != ADAPTER_PATH:
        return None
    iface, member = msg.get_interface(), msg.get_member()
    if iface == GATT_MANAGER and member == "RegisterApplication":
        return "register-application"
    if iface == ADV_MANAGER and member == "RegisterAdvertisement":
        return "register-advertisement"
    if iface == PROPS and member in ("Get", "Set"):
        args = msg.get_args_list()
        if len(args) >= 2:
            return {"Address": "address", "Alias": "alias",
                    "Discoverable": "discoverable"}.get(str(args[1]))
    return None


class Adapter(dbus.service.Object):
    def __init__(self, bus, stack, powered=True):
        super().__init__(bus, ADAPTER_PATH)
        self.bus = bus
        self.stack = stack
        self.props = {"Address": dbus.String("00:1A:7D:DA:71:13"),
                      "Alias": dbus.String("standin"),
                      "Discoverable": dbus.Boolean(False),
                      "Powered": dbus.Boolean(powered)}

    def interfaces(self):
        return {ADAPTER: dict(self.props), GATT_MANAGER: {}, ADV_MANAGER: {}}

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    def power(self, on):
        changed = {"Powered": dbus.Boolean(on)}
        if not on:
            changed["Discoverable"] = dbus.Boolean(False)
        self.props.update(changed)
        self.PropertiesChanged(ADAPTER, changed, dbus.Array([], signature="s"))
        say("powered", "true" if on else "false")

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        if iface != ADAPTER or name not in self.props:
            raise dbus.exceptions.DBusException("No such property '%s'" % name,
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        if name == "Address":
            say("address-read")
        return self.props[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props if iface == ADAPTER else {}

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, iface, name, value):
        wanted = {"Alias": dbus.String, "Discoverable": dbus.Boolean}.get(name)
        if iface != ADAPTER or wanted is None:
            raise dbus.exceptions.DBusException("Property '%s' is not writable" % name,
                                                name="org.freedesktop.DBus.Error.PropertyReadOnly")
        if not isinstance(value, wanted):
            say("bad-set", name, signature(value))
            raise dbus.exceptions.DBusException("Invalid arguments in method call",
                                                name="org.bluez.Error.InvalidArguments")
        self.props[name] = value
        say(name.lower(), text(value))

    @dbus.service.method(GATT_MANAGER, in_signature="oa{sv}", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def RegisterApplication(self, path, options, sender, ok, err):
        say("register-application", path)
        key = (sender, str(path))
        if key in self.stack.apps:
            err(dbus.exceptions.DBusException("Already Exists",
                                              name="org.bluez.Error.AlreadyExists"))
            return
        self.stack.apps[key] = Application(self.bus, sender, str(path), ok, err,
                                           lambda: self.stack.apps.pop(key, None))

    @dbus.service.method(GATT_MANAGER, in_signature="o", sender_keyword="sender")
    def UnregisterApplication(self, path, sender):
        say("unregister-application", path)
        if self.stack.apps.pop((sender, str(path)), None) is None:
            raise dbus.exceptions.DBusException("Does Not Exist",
                                                name="org.bluez.Error.DoesNotExist")

    @dbus.service.method(ADV_MANAGER, in_signature="oa{sv}", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def RegisterAdvertisement(self, path, options, sender, ok, err):
        say("register-advertisement", path)
        key = (sender, str(path))
        if key in self.stack.advertisements:
            err(dbus.exceptions.DBusException("Already Exists",
                                              name="org.bluez.Error.AlreadyExists"))
            return
        Advertisement(self.bus, sender, str(path), ok, err,
                      lambda: self.stack.advertisements.add(key))

    @dbus.service.method(ADV_MANAGER, in_signature="o", sender_keyword="sender")
    def UnregisterAdvertisement(self, path, sender):
        say("unregister-advertisement", path)
        key = (sender, str(path))
        if key not in self.stack.advertisements:
            raise dbus.exceptions.DBusException("Does Not Exist",
                                                name="org.bluez.Error.DoesNotExist")
        self.stack.advertisements.discard(key)


class Device(dbus.service.Object):
    def __init__(self, bus, path, address):
        super().__init__(bus, path)
        self.props = {"Address": dbus.String(address), "Connected": dbus.Boolean(False)}

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass

    def set_connected(self, on):
        self.props["Connected"] = dbus.Boolean(on)
        self.PropertiesChanged(DEVICE, {"Connected": dbus.Boolean(on)},
                               dbus.Array([], signature="s"))


class Root(dbus.service.Object):
    """The object manager at /, as bluetoothd has it."""

    def __init__(self, bus, stack):
        super().__init__(bus, "/")
        self.stack = stack

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        say("managed-objects")
        objects = {}
        if self.stack.adapter:
            objects[ADAPTER_PATH] = self.stack.adapter.interfaces()
        for path, device in self.stack.devices.items():
            objects[path] = {DEVICE: dict(device.props)}
        return objects

    @dbus.service.signal(OBJECT_MANAGER, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OBJECT_MANAGER, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class Stack:
    """What the stand-in holds: the adapter (or none), its devices, and the
    registrations made with it."""

    def __init__(self, bus, with_adapter):
        self.bus = bus
        self.root = Root(bus, self)
        self.adapter = Adapter(bus, self) if with_adapter else None
        self.devices = {}
        self.apps = {}
        self.advertisements = set()
        bus.add_signal_receiver(self.on_properties_changed, signal_name="PropertiesChanged",
                                dbus_interface=PROPS, sender_keyword="sender",
                                path_keyword="path")

    def on_properties_changed(self, iface, changed, invalidated, sender=None, path=None):
        if sender == self.bus.get_unique_name() or iface != CHRC:
            return
        for app in self.apps.values():
            if app.registered and app.sender == sender and path in app.notifying:
                app.record(path, iface, changed, invalidated)
                return
        say("stray-value", path, text(changed.get("Value", dbus.ByteArray(b""))))

    def command(self, line):
        words = line.split()
        if not words:
            return
        cmd, args = words[0], words[1:]
        if cmd == "power" and self.adapter:
            self.adapter.power(args == ["on"])
        elif cmd == "remove-adapter" and self.adapter:
            for name in list(self.devices):
                self.remove_device(name)
            self.apps.clear()
            self.advertisements.clear()
            self.root.InterfacesRemoved(ADAPTER_PATH, [ADAPTER, GATT_MANAGER, ADV_MANAGER])
            self.adapter.remove_from_connection()
            self.adapter = None
            say("adapter-removed")
        elif cmd == "add-adapter" and not self.adapter:
            self.adapter = Adapter(self.bus, self, powered=args != ["off"])
            self.root.InterfacesAdded(ADAPTER_PATH, self.adapter.interfaces())
            say("adapter-added")
        elif cmd == "connect" and len(args) == 2:
            path = ADAPTER_PATH + "/" + args[0]
            address = codecs.decode(args[1], "unicode_escape")
            if path not in self.devices:
                self.devices[path] = Device(self.bus, path, address)
                self.devices[path].props["Connected"] = dbus.Boolean(True)
                self.root.InterfacesAdded(path, {DEVICE: dict(self.devices[path].props)})
            else:
                self.devices[path].set_connected(True)
            say("device-connected", path)
        elif cmd == "disconnect" and len(args) == 1:
            path = ADAPTER_PATH + "/" + args[0]
            if path in self.devices:
                self.devices[path].set_connected(False)
            say("device-disconnected", path)
        elif cmd == "remove-device" and len(args) == 1:
            self.remove_device(ADAPTER_PATH + "/" + args[0])
        else:
            say("bad-command", line.strip())

    def remove_device(self, path):
        device = self.devices.pop(path, None)
        if device:
            self.root.InterfacesRemoved(path, [DEVICE])
            device.remove_from_connection()
        say("device-removed", path)


def failed(text_):
    return dbus.exceptions.DBusException(text_, name="org.bluez.Error.Failed")


class Application:
    """One RegisterApplication: read the objects, check them, then act as a central."""

    def __init__(self, bus, sender, root, ok, err, on_refused):
        self.bus, self.sender, self.root, self.ok, self.err = bus, sender, root, ok, err
        self.on_refused = on_refused
        self.registered = False
        self.notifying = []
        bus.call_async(sender, root, OBJECT_MANAGER, "GetManagedObjects", "", [],
                       self.on_objects, self.on_objects_error, timeout=CALL_TIMEOUT)

    def on_objects_error(self, e):
        say("application-invalid", "GetManagedObjects:", e.get_dbus_name())
        self.on_refused()
        self.err(failed("Failed to create entry in database"))

    def on_objects(self, objects):
        # bluetoothd gives handles in the order the reply lists the objects.
        say("objects-in-order", *[str(p) for p in objects])
        for path in sorted(objects):
            for iface in sorted(objects[path]):
                if iface.startswith("org.freedesktop.DBus."):
                    continue  # the standard interfaces, which bluetoothd passes over
                say("object", path, iface, describe(objects[path][iface]))
        problem = self.check(objects)
        if problem:
            say("application-invalid", problem)
            self.on_refused()
            self.err(failed("Failed to create entry in database"))
            return
        self.readable = [p for p in sorted(objects) if CHRC in objects[p]
                         and "read" in objects[p][CHRC]["Flags"]]
        self.notifying = [p for p in sorted(objects) if CHRC in objects[p]
                          and "notify" in objects[p][CHRC]["Flags"]]
        self.registered = True
        say("application-registered")
        self.ok()
        GLib.idle_add(self.act_as_central)

    def check(self, objects):
        services = {}
        for path, ifaces in objects.items():
            if path != self.root and not path.startswith(self.root + "/"):
                return "object outside the application: %s" % path
            if SERVICE in ifaces:
                p = ifaces[SERVICE]
                if signature(p.get("UUID")) != "s" or not UUID_RE.match(str(p["UUID"])):
                    return "service %s: bad UUID" % path
                if "Primary" in p and signature(p["Primary"]) != "b":
                    return "service %s: bad Primary" % path
                services[path] = p
        if not services:
            return "no service"
        for path, ifaces in objects.items():
            if CHRC not in ifaces:
                continue
            p = ifaces[CHRC]
            if signature(p.get("UUID")) != "s" or not UUID_RE.match(str(p["UUID"])):
                return "characteristic %s: bad UUID" % path
            if signature(p.get("Service")) != "o" or str(p["Service"]) not in services:
                return "characteristic %s: no such service" % path
            if not path.startswith(str(p["Service"]) + "/"):
                return "characteristic %s: not below its service" % path
            if signature(p.get("Flags")) != "as" or not p["Flags"] or \
                    not set(str(f) for f in p["Flags"]) <= CHRC_FLAGS:
                return "characteristic %s: bad Flags" % path
            if "Value" in p and signature(p["Value"]) != "ay":
                return "characteristic %s: Value is %s" % (path, signature(p["Value"]))
        return None

    def record(self, path, iface, changed, invalidated):
        if iface != CHRC or "Value" not in changed or signature(changed["Value"]) != "ay" \
                or len(invalidated) != 0:
            say("bad-signal", path, iface, describe(changed), len(invalidated))
            return
        say("value", path, text(changed["Value"]))

    def act_as_central(self):
        try:
            self.read_and_subscribe()
        except dbus.exceptions.DBusException as e:
            say("central-error", e.get_dbus_name())
        return False

    def read_and_subscribe(self):
        # bluetoothd adds device, link and mtu to every read, an offset only when not 0.
        options = {"device": dbus.ObjectPath(CENTRAL), "link": dbus.String("LE"),
                   "mtu": dbus.UInt16(517)}
        with_offset = dict(options, offset=dbus.UInt16(2))
        for path in self.readable:
            for label, opts in (("read-value", options), ("read-value-at-offset", with_offset)):
                self.bus.call_async(
                    self.sender, path, CHRC, "ReadValue", "a{sv}", [opts],
                    lambda v, l=label, p=path: say(l, p, bytes(v).hex()),
                    lambda e, l=label, p=path: say(l + "-error", p, e.get_dbus_name()),
                    timeout=CALL_TIMEOUT)
            # A confused client: the wrong arguments, and a write nobody asked for.
            self.bus.call_async(self.sender, path, CHRC, "ReadValue", "s", ["junk"],
                                lambda *a, p=path: say("bad-read", p, "accepted"),
                                lambda e, p=path: say("bad-read", p, e.get_dbus_name()),
                                timeout=CALL_TIMEOUT)
            self.bus.call_async(self.sender, path, CHRC, "WriteValue", "aya{sv}",
                                [dbus.Array([9], signature="y"), options],
                                lambda *a, p=path: say("write-value", p, "accepted"),
                                lambda e, p=path: say("write-value", p, e.get_dbus_name()),
                                timeout=CALL_TIMEOUT)
        for path in self.notifying:
            # bluetoothd does not wait for these answers; an application without
            # the methods still notifies through PropertiesChanged.
            for method in ("StartNotify", "StopNotify", "StartNotify"):
                self.bus.call_async(self.sender, path, CHRC, method, "", [],
                                    lambda *a: None, lambda e: None, timeout=CALL_TIMEOUT)
            self.bus.call_async(
                self.sender, path, PROPS, "Set", "ssv",
                [CHRC, "Value", dbus.Array([1, 2, 3], signature="y", variant_level=1)],
                lambda *a, p=path: say("set-value", p, "accepted"),
                lambda e, p=path: say("set-value", p, e.get_dbus_name()),
                timeout=CALL_TIMEOUT)


class Advertisement:
    """One RegisterAdvertisement: read the properties as bluetoothd does, then answer."""

    TYPES = {"Type": "s", "ServiceUUIDs": "as", "ManufacturerData": "a{qv}",
             "LocalName": "s", "ServiceData": "a{sv}", "Timeout": "q",
             "Discoverable": "b", "Appearance": "q"}
    MAX_ADV_LEN = 31  # legacy advertising data

    def __init__(self, bus, sender, path, ok, err, on_registered):
        self.bus, self.sender, self.path = bus, sender, path
        self.ok, self.err, self.on_registered = ok, err, on_registered
        # bluetoothd's client asks for managed objects first and reads the
        # properties when that fails.
        bus.call_async(sender, path, OBJECT_MANAGER, "GetManagedObjects", "", [],
                       lambda objs: self.read_properties("ok"),
                       lambda e: self.read_properties(e.get_dbus_name()),
                       timeout=CALL_TIMEOUT)

    def read_properties(self, outcome):
        say("advertisement-managed-objects", outcome)
        self.bus.call_async(self.sender, self.path, PROPS, "GetAll", "s", [ADVERTISEMENT],
                            self.on_properties, self.on_error, timeout=CALL_TIMEOUT)

    def on_error(self, e):
        say("advertisement-invalid", "GetAll:", e.get_dbus_name())
        self.err(failed("Failed to parse advertisement."))

    def on_properties(self, props):
        say("advertisement", self.path, describe(props))
        for name, sig in self.TYPES.items():
            if name in props and signature(props[name]) != sig:
                say("advertisement-invalid", name, signature(props[name]))
                self.err(failed("Failed to parse advertisement."))
                return
        if str(props.get("Type", "")) not in ("broadcast", "peripheral"):
            say("advertisement-invalid", "Type")
            self.err(failed("Failed to parse advertisement."))
            return
        for uuid in props.get("ServiceUUIDs", []):
            if not UUID_RE.match(str(uuid)):
                say("advertisement-invalid", "ServiceUUIDs", uuid)
                self.err(failed("Failed to parse advertisement."))
                return
        # bluetoothd: "Broadcast cannot set flags".
        if props.get("Discoverable", False) and str(props.get("Type", "")) == "broadcast":
            say("advertisement-invalid", "Discoverable", "broadcast")
            self.err(failed("Failed to parse advertisement."))
            return
        length = advertising_data_length(props)
        if length > self.MAX_ADV_LEN:
            say("advertisement-invalid", "length", length)
            self.err(failed("Failed to register advertisement"))
            return
        self.on_registered()
        say("advertisement-registered")
        self.ok()


def uuid_size(uuid):
    """The bytes a UUID takes in advertising data, as bluetoothd shortens it."""
    uuid = str(uuid)
    if not uuid.endswith("-0000-1000-8000-00805f9b34fb"):
        return 16
    return 2 if uuid.startswith("0000") else 4


def advertising_data_length(props):
    """The advertising data bluetoothd builds: service UUID lists, manufacturer
    and service data, the appearance and the flags; the local name goes into
    the scan response."""
    sizes = [uuid_size(u) for u in props.get("ServiceUUIDs", [])]
    length = sum(2 + size * sizes.count(size) for size in set(sizes))
    length += sum(4 + len(v) for v in props.get("ManufacturerData", {}).values())
    length += sum(2 + uuid_size(k) + len(v) for k, v in props.get("ServiceData", {}).items())
    if "Appearance" in props:
        length += 4
    if props.get("Discoverable", False):
        length += 3
    return length


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--no-adapter", action="store_true")
    parser.add_argument("--fail", action="append", default=[])
    parser.add_argument("--silent", action="append", default=[])
    args = parser.parse_args()
    failures = Failures(args.fail)

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()

    def inject(conn, msg):
        step = step_of(msg)
        if step in args.silent:
            say("silent", step)
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        if step not in failures.steps:
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        name, message = failures.steps[step]
        say("fault", step, name)
        conn.send_message(dbus.lowlevel.ErrorMessage(msg, name, message))
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    bus.add_message_filter(inject)
    stack = Stack(bus, not args.no_adapter)

    def on_input(fd, condition):
        line = sys.stdin.readline()
        if not line:
            return False  # no more commands
        stack.command(line)
        return True
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    name = dbus.service.BusName("org.bluez", bus, do_not_queue=True)
    say("ready")
    try:
        GLib.MainLoop().run()
    finally:
        del stack, name


if __name__ == "__main__":
    sys.exit(main())
