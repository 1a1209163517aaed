#!/usr/bin/python3
"""End-to-end scenarios of `bridge`, run inside the test guest (as root, with
the emulated stick's gadgetfs at /dev/gadget and bluetoothd managing hci0 and
hci1). Each scenario starts the BLE central on hci1, the emulated ANT stick
and the real `bridge`, waits on their logs, and checks what went through.

Usage: scenarios.py --bridge PATH --stick PATH --results DIR
                    [--network-key HEX] [--only NAME,...]
                    [--demo SECONDS [--raw] [--color]]
Writes DIR/<scenario>.json (checks, metrics) and DIR/<scenario>/ (logs) and
DIR/summary.json at the end. --demo rides for SECONDS instead, one line per
reading (--raw: the stick's bytes too; --color: ANSI colour), and writes the
ride's chart to DIR/ride.svg.
"""
import argparse
import glob
import json
import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time
import traceback

import demo_view
from central_events import read_events

HERE = os.path.dirname(os.path.abspath(__file__))
STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$")
POWER_LINE = re.compile(r"^ant: (\d+): power: (\d+)W  cadence: (\d+) rpm$")
BT_LINE = re.compile(r"^bt: watts: (\d+)  rpm: (\S+)  completedRevs: (\S+)  "
                     r"lastRevTime: (\S+) processingTime: (\S+)$")
KV = re.compile(r"(\w+)=(\S+)")
START_LINES = ["usb: vendor: 0x0fcf/4047", "usb: product: 0x1008/4104"]
SERVICE_UUID = "00001818-0000-1000-8000-00805f9b34fb"
CAPTURE = "hci.btsnoop"  # the HCI traffic of a scenario, as btmon writes it

ARGS = None


class Expired(Exception):
    pass


def mono():
    return time.monotonic()


def wait_for(pred, timeout, what):
    """Polls pred every 50 ms until it returns a true value; raises Expired
    with `what` once `timeout` seconds have passed."""
    end = mono() + timeout
    while True:
        v = pred()
        if v:
            return v
        if mono() > end:
            raise Expired(f"waited {timeout:.0f} s for {what}")
        time.sleep(0.05)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


# ------------------------------------------------------------- the parts --

class Proc:
    def __init__(self, name, argv, workdir, env=None):
        self.name = name
        self.out = os.path.join(workdir, name + ".out")
        self.err = os.path.join(workdir, name + ".err")
        self.started = mono()
        e = dict(os.environ)
        e.update(env or {})
        with open(self.out, "w") as o, open(self.err, "w") as r:
            self.p = subprocess.Popen(argv, stdout=o, stderr=r, stdin=subprocess.DEVNULL,
                                      env=e, start_new_session=True)
        self.ended = None

    def poll(self):
        rc = self.p.poll()
        if rc is not None and self.ended is None:
            self.ended = mono()
        return rc

    def running(self):
        return self.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.running():
            try:
                os.killpg(self.p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.p.pid, signal.SIGKILL)
                self.p.wait()
        self.poll()
        return self.p.returncode

    def stdout(self):
        return read(self.out)

    def stderr(self):
        return read(self.err)


class Bridge(Proc):
    def __init__(self, workdir, args=(), under=()):
        """under: a command the bridge runs under (strace)."""
        # hciconfig through a recorder that runs the real tool and notes its
        # arguments and status in the stick's log, so the order of events
        # across both is the order of the appends.
        wrap = os.path.join(workdir, "wrap")
        os.makedirs(wrap, exist_ok=True)
        real = shutil.which("hciconfig", path="/usr/bin:/usr/sbin:/bin:/sbin")
        with open(os.path.join(wrap, "hciconfig"), "w") as f:
            f.write("#!/bin/sh\n%s \"$@\"\nrc=$?\n"
                    "echo \"$(cut -d' ' -f1 /proc/uptime) hciconfig $* rc=$rc\" >>%s\n"
                    "exit $rc\n" % (real, os.path.join(workdir, "stick.log")))
        os.chmod(os.path.join(wrap, "hciconfig"), 0o755)
        super().__init__("bridge", [*under, ARGS.bridge, *args], workdir,
                         env={"PATH": wrap + ":" + os.environ["PATH"]})

    def lines(self):
        """The log messages, without their time stamps; None for a line
        without a well-formed time stamp."""
        return Bridge.lines_of(self.stdout())

    @staticmethod
    def lines_of(text):
        out = []
        for line in text.splitlines():
            m = STAMP.match(line)
            out.append(m.group(1) if m else None)
        return out

    def has(self, msg):
        return msg in self.lines()


class Stick(Proc):
    def __init__(self, workdir, script):
        self.workdir = workdir
        self.log = os.path.join(workdir, "stick.log")
        path = os.path.join(workdir, "stick.script")
        with open(path, "w") as f:
            f.write(script)
        super().__init__("stick", [ARGS.stick, "--script", path, "--log", self.log], workdir)

    def events(self):
        return Stick.events_of(self.log)

    @staticmethod
    def events_of(log):
        ev = []
        for line in read(log).splitlines():
            t, _, rest = line.partition(" ")
            try:
                ev.append((float(t), rest, dict(KV.findall(rest))))
            except ValueError:
                pass
        return ev

    def has(self, prefix):
        return any(rest.startswith(prefix) for _, rest, _ in self.events())

    def frames(self):
        return Stick.frames_of(self.log)

    @staticmethod
    def frames_of(log):
        out = []
        for t, rest, kv in Stick.events_of(log):
            if rest.startswith("tx frame "):
                out.append({"t": t, "sensor": kv["sensor"], "number": int(kv["number"]),
                            "power": int(kv["power"]), "cadence": int(kv["cadence"]),
                            "valid": kv["valid"] == "1"})
        return out


class Central(Proc):
    def __init__(self, workdir, reconnect=False, name="central", plain_att=False, extra=()):
        self.path = os.path.join(workdir, name + ".jsonl")
        super().__init__(name, ["/usr/bin/python3", os.path.join(HERE, "central.py"),
                                "--events", self.path, "--quiet"]
                         + (["--reconnect"] if reconnect else [])
                         + (["--plain-att"] if plain_att else []) + list(extra), workdir)

    def events(self, ev=None):
        return read_events(self.path, ev)

    def notifications(self):
        out = []
        for e in self.events("notify"):
            b = bytes.fromhex(e["hex"])
            n = {"t": e["t"], "len": len(b), "hex": e["hex"]}
            if len(b) == 8:
                n["flags"], n["power"], n["revs"], n["lrt"] = struct.unpack("<HHHH", b)
            out.append(n)
        return out

    def heart_rates(self):
        """The Heart Rate Measurements received, decoded by the standard's
        layout: flags, the rate (8 or 16 bits), energy expended if flagged,
        then RR intervals (1/1024 s) to the end."""
        out = []
        for e in self.events("hr-notify"):
            b = bytes.fromhex(e["hex"])
            n = {"t": e["t"], "hex": e["hex"], "flags": b[0] if b else None}
            if len(b) >= 2:
                wide = b[0] & 0x01
                n["bpm"] = struct.unpack("<H", b[1:3])[0] if wide else b[1]
                at = 3 if wide else 2
                at += 2 if b[0] & 0x08 else 0
                rest = b[at:] if b[0] & 0x10 else b""
                n["rr"] = [struct.unpack("<H", rest[k:k + 2])[0]
                           for k in range(0, len(rest) - 1, 2)]
            out.append(n)
        return out


def usb_device():
    for d in glob.glob("/sys/bus/usb/devices/*"):
        try:
            if read(d + "/idVendor").strip() == "0fcf" and read(d + "/idProduct").strip() == "1008":
                return d
        except OSError:
            pass
    return None


def usb_configured():
    d = usb_device()
    if d and read(d + "/bConfigurationValue").strip() and os.path.isdir(
            f"{d}/{os.path.basename(d)}:1.0"):
        return d
    return None


def bluez(method_args):
    return subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.bluez",
                           *method_args], capture_output=True, text=True).stdout


def active_advertisements(adapter="hci0"):
    out = bluez([f"/org/bluez/{adapter}", "org.freedesktop.DBus.Properties.Get",
                 "string:org.bluez.LEAdvertisingManager1", "string:ActiveInstances"])
    m = re.search(r"byte (\d+)", out)
    return int(m.group(1)) if m else -1


# ------------------------------------------------------------- scenario --

class Scenario:
    def __init__(self, name):
        self.name = name
        self.dir = os.path.join(ARGS.results, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.checks = []
        self.metrics = {}
        self.procs = []
        self.t0 = mono()
        self.btlog_from = len(read("/run/vm/bluetoothd.log"))

    quiet = False

    def check(self, name, ok, detail=""):
        self.checks.append({"name": name, "ok": bool(ok), "detail": str(detail)})
        if not ok or not self.quiet:
            print(f"  {'ok  ' if ok else 'FAIL'} {self.name}: {name}{': ' if detail else ''}"
                  f"{detail}", flush=True)
        return bool(ok)

    def expect(self, name, pred, timeout, detail="", abort=None):
        """Waits for pred and records a check; False on expiry, or at once
        when the process `abort` has ended first."""
        try:
            wait_for(lambda: pred() or (abort is not None and not abort.running()), timeout, name)
        except Expired as e:
            return self.check(name, False, str(e))
        if pred():
            return self.check(name, True, detail() if callable(detail) else detail)
        return self.check(name, False, f"{abort.name} ended first with status {abort.poll()}: "
                          f"{abort.stderr().strip()[-400:]}")

    def sub(self, name):
        d = os.path.join(self.dir, name)
        os.makedirs(d, exist_ok=True)
        return d

    def start(self, proc):
        self.procs.append(proc)
        return proc

    def stop_all(self):
        for p in reversed(self.procs):
            p.stop()
        self.procs = []

    def finish(self):
        self.stop_all()
        for f in ("/run/vm/bluetoothd.log", "/run/vm/btvirt.log"):
            if os.path.exists(f):
                shutil.copy(f, self.dir)
        complaints = [l for l in read("/run/vm/bluetoothd.log")[self.btlog_from:].splitlines()
                      if re.search(r"fail|error|reject|invalid", l, re.I)]
        if complaints:
            self.metrics["bluetoothd_complaints"] = complaints[:10]
        with open(os.path.join(self.dir, "dmesg.txt"), "w") as f:
            subprocess.run(["dmesg"], stdout=f, stderr=subprocess.DEVNULL)
        self.metrics["scenario_s"] = round(mono() - self.t0, 2)
        ok = all(c["ok"] for c in self.checks) and self.checks
        res = {"name": self.name, "status": "passed" if ok else "failed",
               "checks": self.checks, "metrics": self.metrics}
        with open(os.path.join(ARGS.results, self.name + ".json"), "w") as f:
            json.dump(res, f, indent=1)
        print(f"scenario {self.name}: {res['status']} ({len(self.checks)} checks, "
              f"{self.metrics['scenario_s']} s)", flush=True)
        return ok


def wait_usb_gone(sc):
    sc.expect("no stick left attached from before", lambda: usb_device() is None, 20)


def start_central(sc, workdir, reconnect=False, name="central", plain_att=False, extra=(),
                  adapter="hci1"):
    c = sc.start(Central(workdir, reconnect, name, plain_att,
                         list(extra) + (["--adapter", adapter] if adapter != "hci1" else [])))
    sc.expect(f"central scans on {adapter}", lambda: c.events("discovering"), 60, abort=c)
    return c


def start_stick(sc, workdir, script):
    wait_usb_gone(sc)
    s = sc.start(Stick(workdir, script))
    t = mono()
    if sc.expect("emulated stick attached and configured by the host",
                 lambda: usb_configured(), 30, abort=s):
        sc.metrics.setdefault("usb_configured_s", round(mono() - t, 2))
    if not s.running():
        sc.check("emulated stick running", False, s.stderr())
    return s


def key_bytes():
    k = ARGS.network_key
    return " ".join(k[i:i + 2].upper() for i in range(0, 16, 2))


def xor_hex(h):
    x = 0
    for b in bytes.fromhex(h.replace(" ", "")):
        x ^= b
    return f"{x:02X}"


def setup_messages():
    key = "A4 09 46 00 " + key_bytes()
    return [key + " " + xor_hex(key), "A4 03 42 00 40 00 A5", "A4 05 51 00 00 00 00 00 F0",
            "A4 02 45 00 39 DA", "A4 01 66 01 C2", "A4 01 5B 00 FE"]


def check_startup_log(sc, bridge, device_line="ant: device: any"):
    lines = bridge.lines()
    sc.check("every log line carries the date and time stamp", lines and None not in lines,
             f"{lines.count(None)} of {len(lines)} lines without it")
    want = [None, *START_LINES, device_line]
    got = lines[:4]
    ok = (len(got) == 4 and got[0] is not None and re.match(r"^Kolvarin \S+ built \S+$", got[0])
          and got[1:] == want[1:])
    sc.check("start-up lines: banner, vendor, product, device", ok, " | ".join(map(str, got)))
    sc.check("hciconfig ran against the real controller without a failure line",
             not any(l and "hciconfig" in l for l in lines), "")


def check_hciconfig(sc, stick):
    ev = [rest for _, rest, _ in stick.events()]
    hc = [r for r in ev if r.startswith("hciconfig ")]
    sc.check("hciconfig hci0 down, then hci0 up, both succeeded",
             hc == ["hciconfig hci0 down rc=0", "hciconfig hci0 up rc=0"], hc)
    first_rx = next((i for i, r in enumerate(ev) if r.startswith("rx ")), None)
    last_hc = max((i for i, r in enumerate(ev) if r.startswith("hciconfig ")), default=None)
    sc.check("both hciconfig runs end before the stick is first written to",
             first_rx is not None and last_hc is not None and last_hc < first_rx, "")


def check_setup_exchange(sc, stick):
    rx_hex = [rest.split("hex=", 1)[1] for _, rest, _ in stick.events() if rest.startswith("rx id=")]
    want = ["A4 01 4A 00 EF", *setup_messages()]
    sc.check("the stick received the reset and the six set-up messages, byte for byte",
             rx_hex == want, " | ".join(rx_hex))
    acks = [rest for _, rest, _ in stick.events() if rest.startswith("tx ack ")]
    sc.check("each set-up message was acknowledged", len(acks) == 6, f"{len(acks)} acks")
    sc.check("no stray byte reached the stick", not stick.has("rx stray"), "")


# ------------------------------------------------------- the happy path --

# Steady 90 and 60, a jump to 110, a trainer's cadence that wobbles around
# 90 from page to page, no cadence (0, then ANT+'s "invalid" 0xFF), quiet,
# no cadence again and pedalling again: what an app's cadence display goes
# through. (The pages at 0 after the quiet keep the pedalling from being
# credited over the quiet time.)
WOBBLE = "".join(f"ride 1 {600 + i} {(90, 92, 90, 88)[i % 4]}\n" for i in range(16))
HAPPY = """\
sensor trainer 12345 ttype 0x05
waitfile {go}
ride 24 150 90 1
stray 55
ride 16 200 60 1
badsum
ride 1 999 60
ride 16 250 110 1
""" + WOBBLE + """\
ride 12 300 0 1
ride 8 400 255 1
pause 6000
ride 4 450 0 1
ride 16 500 80 1
"""


def ride_and_collect(sc, script, bridge_args=(), live=None, settled=None, watch=None,
                     capture=False, central_args=(), central_adapter="hci1",
                     subscribed="subscribed", under=()):
    """Central, stick, bridge; releases the ride once the central has
    subscribed; returns (bridge, stick, central) after the script ended and
    the notifications have settled: settled(bridge, stick, central) is true,
    by default once every valid frame has been notified. watch(bridge) is
    called as soon as the bridge has been started; under: a command it runs under."""
    w = sc.dir
    go = os.path.join(w, "go")
    if capture:
        sc.start(Proc("btmon", ["btmon", "-w", os.path.join(w, CAPTURE)], w))
    central = start_central(sc, w, plain_att=capture, extra=central_args,
                            adapter=central_adapter)
    stick = start_stick(sc, w, script.format(go=go))
    bridge = sc.start(Bridge(w, bridge_args, under))
    if watch:
        watch(bridge)
    tb = bridge.started
    if sc.expect("bridge logs \"bt: BLE advertising...\"",
                 lambda: bridge.has("bt: BLE advertising..."), 60, abort=bridge):
        sc.metrics["bridge_start_to_advertising_s"] = round(mono() - tb, 2)
    sc.expect("bridge logs \"ant: scan mode started\"",
              lambda: bridge.has("ant: scan mode started"), 30, abort=bridge)
    what = "measurement" if subscribed == "subscribed" else "measurements"
    if sc.expect(f"central subscribed to the {what}", lambda: central.events(subscribed), 120,
                 abort=bridge):
        at = central.events(subscribed)[0]["t"]
        sc.metrics["bridge_start_to_subscribed_s"] = round(at - tb, 2)
    open(go, "w").close()
    done = sc.expect("stick played its ride",
                     lambda: stick.has("script done") or stick.has("unplug"), 300, abort=bridge)
    if live:
        live()
    if settled is None:
        def settled(b, s, c):
            return len(c.notifications()) >= sum(1 for f in s.frames() if f["valid"])
    if done:
        # Let the last notifications arrive (at most 10 s; the checks then
        # say what is missing).
        try:
            wait_for(lambda: settled(bridge, stick, central), 10, "")
        except Expired:
            pass
    return bridge, stick, central


def matched(frames, notes):
    """Pairs each valid frame with the notification of the same power."""
    pairs = []
    j = 0
    for f in frames:
        while j < len(notes) and notes[j].get("power") != f["power"]:
            j += 1
        if j < len(notes):
            pairs.append((f, notes[j]))
            j += 1
    return pairs


def crank_checks(sc, pairs, bt):
    """Checks revolutions and event times against the cadence the notifier
    used (the rpm of its log line for the same event). The notifier handles
    an event between the stick's send and the central's receipt, so the
    stick's send times stand for the handling times with an error of at most
    that event's latency; the time tolerances are built from it."""
    rows = []
    for k, (f, n) in enumerate(pairs):
        rpm = bt[k]["rpm"] if k < len(bt) else f["cadence"]
        rows.append({"t": f["t"], "lat": n["t"] - f["t"] + 0.05, "c": rpm, "revs": n["revs"],
                     "lrt": n["lrt"]})
    exact_bad, timing_bad, zero_bad, pair_bad, tested, timed = [], [], [], [], 0, 0
    # Like a crank sensor's, the pair describes the last completed
    # revolution: the time changes exactly when the count does, and forward.
    prev = None
    for r in rows:
        r["step"] = r["revs"] != (prev["revs"] if prev else 0)
        if prev is not None:
            dlrt = (r["lrt"] - prev["lrt"]) % 65536
            if r["step"] != (dlrt != 0) or dlrt >= 32768:
                pair_bad.append(f"revs {prev['revs']} -> {r['revs']}, event time {prev['lrt']} -> "
                                f"{r['lrt']} at cadence {r['c']:.0f}")
        prev = r
    sc.check("the crank event time changes exactly when the revolution count does, and never "
             "steps back", rows and not pair_bad, "; ".join(pair_bad[:5]))
    segs = []
    for r in rows:
        if segs and segs[-1][0]["c"] == r["c"]:
            segs[-1].append(r)
        else:
            segs.append([r])
    for seg in segs:
        c = seg[0]["c"]
        if c == 0:
            idx = rows.index(seg[0])
            before = rows[idx - 1] if idx > 0 else {"revs": 0, "lrt": 0}
            if any((r["revs"], r["lrt"]) != (before["revs"], before["lrt"]) for r in seg):
                zero_bad.append(f"at cadence 0 {[(r['revs'], r['lrt']) for r in seg]} after "
                                f"{(before['revs'], before['lrt'])}")
            continue
        if len(seg) < 2:
            continue
        a, b = seg[0], seg[-1]
        # Each revolution's end is worked out at the page where the count
        # steps; the interval up to such a page ran at the segment's cadence.
        steps = [r for r in seg if r["step"]]
        if len(steps) >= 2:
            tested += 1
            drevs = (steps[-1]["revs"] - steps[0]["revs"]) % 65536
            dlrt = (steps[-1]["lrt"] - steps[0]["lrt"]) % 65536
            want_lrt = (drevs * 61440.0 / c) % 65536
            diff = min(abs(dlrt - want_lrt), 65536 - abs(dlrt - want_lrt))
            if diff > 2:
                exact_bad.append(f"cadence {c:.0f}: {drevs} revs but event time moved {dlrt} "
                                 f"ticks, not {want_lrt:.0f}")
        timed += 1
        drevs = (b["revs"] - a["revs"]) % 65536
        expect = c / 60.0 * (b["t"] - a["t"])
        tol = 1 + c / 60.0 * max(a["lat"], b["lat"])
        if abs(drevs - expect) > tol:
            timing_bad.append(f"cadence {c:.0f}: {drevs} revs in {b['t'] - a['t']:.2f} s, "
                              f"expected {expect:.2f} +- {tol:.2f}")
    sc.check("within each cadence segment, from its first crank event to its last, the event "
             "time advanced by exactly revs x 61440/cadence ticks (+-2)", tested and not exact_bad,
             "; ".join(exact_bad) or f"{tested} segments")
    sc.check("within each cadence segment the revolutions match cadence x elapsed time "
             "(+-1 rev + the revs of the endpoints' latency)", timed and not timing_bad,
             "; ".join(timing_bad) or f"{timed} segments")
    if any(s[0]["c"] == 0 for s in segs):
        sc.check("at cadence 0 the revolution count and the event time hold",
                 not zero_bad, "; ".join(zero_bad))
    # The whole ride: each interval is credited at the cadence of the event
    # that ends it.
    if len(rows) > 2:
        expect = sum(rows[k]["c"] / 60.0 * (rows[k]["t"] - rows[k - 1]["t"])
                     for k in range(1, len(rows)))
        got = (rows[-1]["revs"] - rows[0]["revs"]) % 65536
        tol = 2 + rows[1]["c"] / 60.0 * rows[0]["lat"] + rows[-1]["c"] / 60.0 * rows[-1]["lat"]
        tol += sum(abs(rows[k + 1]["c"] - rows[k]["c"]) / 60.0 * rows[k]["lat"]
                   for k in range(1, len(rows) - 1))
        sc.check("over the whole ride the revolutions match the cadence profile",
                 abs(got - expect) <= tol, f"{got} revs, expected {expect:.2f} +- {tol:.2f}")


def bt_lines(bridge):
    out = []
    for l in bridge.lines():
        m = l and BT_LINE.match(l)
        if m:
            out.append({"watts": int(m.group(1)), "rpm": float(m.group(2)),
                        "revs": m.group(3), "lrt": m.group(4), "proc": m.group(5)})
    return out


def power_lines(bridge):
    out = []
    for l in bridge.lines():
        m = l and POWER_LINE.match(l)
        if m:
            out.append(tuple(int(x) for x in m.groups()))
    return out


def latency(sc, pairs):
    lat = sorted((n["t"] - f["t"]) * 1000 for f, n in pairs)
    if not lat:
        return
    p99 = lat[min(len(lat) - 1, int(round(0.99 * (len(lat) - 1))))]
    sc.metrics.update(latency_ms_median=round(statistics.median(lat), 1),
                      latency_ms_p99=round(p99, 1), latency_ms_max=round(lat[-1], 1),
                      notifications=len(pairs))


# ------------------------------------------------- the bridge's resources --

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    """utime + stime of the process, all its threads, in clock ticks; None
    once it is gone."""
    stat = read(f"/proc/{pid}/stat")
    if not stat:
        return None
    f = stat.rpartition(")")[2].split()
    return int(f[11]) + int(f[12])


class CpuSampler:
    """Notes the CPU time of a process every 50 ms, with the monotonic time
    of each sample (the clock of the stick's log), until stopped or the
    process is gone."""

    def __init__(self):
        self.samples = []
        self.done = threading.Event()
        self.thread = None

    def start(self, proc):
        self.pid = proc.p.pid
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            t, c = mono(), cpu_ticks(self.pid)
            if c is None:
                return
            self.samples.append((t, c))
            if self.done.wait(0.05):
                return

    def stop(self):
        self.done.set()
        if self.thread:
            self.thread.join()

    def at(self, t):
        """The last sample taken at or before t."""
        return next((s for s in reversed(self.samples) if s[0] <= t), None)

    def rate(self, a, b):
        """(CPU seconds per second, span in s) between the first sample at or
        after a and the last one at or before b."""
        inside = [s for s in self.samples if a <= s[0] <= b]
        if len(inside) < 2:
            return None, 0.0
        (t0, c0), (t1, c1) = inside[0], inside[-1]
        return (c1 - c0) / CLK_TCK / (t1 - t0), t1 - t0


def resource_figures(sc, bridge, stick, sampler, notifications, bounded=True):
    """Memory, threads and CPU time of the bridge at the end of the ride, from
    /proc/<pid>; the CPU time of the ride (from the stick's release to now)
    per notification, and the CPU time per second over the longest pause of
    the stick's script. bounded: check the bounds (a script with a pause)."""
    pid = bridge.p.pid
    status = dict(l.split(":", 1) for l in read(f"/proc/{pid}/status").splitlines() if ":" in l)
    kib = {k: int(status[k].split()[0]) for k in ("VmHWM", "VmRSS") if k in status}
    now, ticks = mono(), cpu_ticks(pid)
    m = sc.metrics
    for k, v in kib.items():
        m[f"bridge_{k.lower()}_kib"] = v
        m[f"bridge_{k.lower()}_mib"] = round(v / 1024, 1)
    if "Threads" in status:
        m["bridge_threads"] = int(status["Threads"])
    m["bridge_thread_names"] = sorted(read(c).strip()
                                      for c in glob.glob(f"/proc/{pid}/task/*/comm"))
    ev = stick.events()
    go = next((t for t, r, _ in ev if r == "waitfile done"), None)
    start = sampler.at(go) if go is not None else None
    if start and ticks is not None:
        cpu = (ticks - start[1]) / CLK_TCK
        m["bridge_ride_cpu_s"] = round(cpu, 3)
        if notifications:
            m["bridge_cpu_ms_per_notification"] = round(cpu * 1000 / notifications, 2)
    pauses = [(t, int(kv["ms"])) for t, r, kv in ev if r.startswith("pause ")]
    idle = None
    if pauses:
        tp, ms = max(pauses, key=lambda p: p[1])
        end = next((t for t, r, _ in ev if t > tp and r.startswith("tx ")), tp + ms / 1000)
        idle, span = sampler.rate(tp, end)
        if idle is not None:
            m["bridge_idle_cpu_s_per_s"] = round(idle, 4)
            m["bridge_idle_cpu_percent"] = round(idle * 100, 2)
            m["bridge_idle_window_s"] = round(span, 2)
    m["cpu_clock_ticks_per_s"] = CLK_TCK
    # Sanitizer runtimes keep memory of their own: no bound on it there.
    instrumented = re.search(r"lib[at]san", read(f"/proc/{pid}/maps"))
    hwm = kib.get("VmHWM")
    if not bounded:
        return
    sc.check("the bridge idles and stays small: under 20 % of one core while the stick is "
             "quiet, peak resident memory under 64 MiB",
             idle is not None and idle < 0.2 and hwm is not None
             and (instrumented or hwm < 64 * 1024),
             f"idle {idle and round(idle * 100, 2)} % of one core, VmHWM {hwm} KiB"
             + (" (sanitizer build: memory not bounded)" if instrumented else ""))


def happy_path(sc, live=None, script=HAPPY):
    sampler = CpuSampler()
    try:
        bridge, stick, central = ride_and_collect(sc, script, live=live, watch=sampler.start,
                                                 capture=True)
        resource_figures(sc, bridge, stick, sampler, len(central.notifications()))
    finally:
        sampler.stop()
    check_startup_log(sc, bridge)
    check_hciconfig(sc, stick)
    check_setup_exchange(sc, stick)
    lines = bridge.lines()
    order = ["XXX 4047 4104", "ant: device opened", "ant: scan mode started", "ant: listening..."]
    pos = [lines.index(m) if m in lines else -1 for m in order]
    sc.check("ANT side logs XXX, device opened, scan mode started, listening, in order",
             -1 not in pos and pos == sorted(pos), pos)
    sc.check("bridge still running at the end of the ride", bridge.running(), bridge.stderr())
    # Central side.
    cands = central.events("candidate")
    sc.check("central found the peripheral by name and service", cands, "")
    res = central.events("resolved")
    flags = res[-1].get("flags", {}) if res else {}
    sc.check("the service has the Feature (flags read), the Measurement (flags notify) and the "
             "Sensor Location (flags read)",
             flags == {"00002a65-0000-1000-8000-00805f9b34fb": ["read"],
                       "00002a63-0000-1000-8000-00805f9b34fb": ["notify"],
                       "00002a5d-0000-1000-8000-00805f9b34fb": ["read"]}, flags)
    # Without --hr the database is the Cycling Power one alone (the handles
    # depend on what bluetoothd held before).
    services = [[u[4:8], a, b] for u, a, b in res[-1].get("services", [])] if res else []
    sc.check("without --hr the central discovers GAP, GATT, Device Information and Cycling "
             "Power, nothing else", [u for u, _, _ in services] == ["1800", "1801", "180a", "1818"],
             services)
    alias = re.search(r'variant\s+string "(.*)"', bluez(
        ["/org/bluez/hci0", "org.freedesktop.DBus.Properties.Get", "string:org.bluez.Adapter1",
         "string:Alias"]))
    disc = bluez(["/org/bluez/hci0", "org.freedesktop.DBus.Properties.Get",
                  "string:org.bluez.Adapter1", "string:Discoverable"])
    # At least one: bluetoothd 5.66 keeps the advertisement of a client that
    # died while registering it (see the set-up scenario), not ours to count.
    sc.check("hci0 is called \"Kolvarincranklet\", discoverable, and advertises",
             alias and alias.group(1) == "Kolvarincranklet" and "boolean true" in disc
             and active_advertisements() >= 1,
             f"alias {alias.group(1) if alias else None}, discoverable "
             f"{'boolean true' in disc}, advertisements {active_advertisements()}")
    sc.metrics["central_candidates"] = len(cands)
    feat = central.events("feature")
    sc.check("Cycling Power Feature reads 08 00 00 00 (crank revolution data supported)",
             feat and feat[0]["hex"] == "08000000", feat[0]["hex"] if feat else "not read")
    loc = central.events("sensor-location")
    sc.check("Sensor Location reads 00 (other)", loc and loc[0]["hex"] == "00",
             loc[0]["hex"] if loc else "not read")
    frames = [f for f in stick.frames() if f["valid"]]
    bad = [f for f in stick.frames() if not f["valid"]]
    notes = central.notifications()
    sc.check("every notification is 8 bytes with flags 0x0020",
             notes and all(n["len"] == 8 and n["flags"] == 0x20 for n in notes),
             [n["hex"] for n in notes if n["len"] != 8 or n.get("flags") != 0x20][:5])
    sent = [f["power"] for f in frames]
    got = [n.get("power") for n in notes]
    first_diff = next((k for k in range(min(len(sent), len(got))) if sent[k] != got[k]), None)
    sc.check("every power the stick sent arrived once, in order, nothing lost or added",
             sent == got, f"sent {len(sent)}, received {len(got)}, first difference at "
             f"{first_diff}" if sent != got else f"{len(got)} notifications")
    sc.check("the frame with the bad checksum never reached the central",
             not any(b["power"] in got for b in bad), [b["power"] for b in bad])
    pl = power_lines(bridge)
    sc.check("one power line per valid frame with device number, power and cadence",
             [(12345, f["power"], f["cadence"]) for f in frames] == pl, f"{len(pl)} lines")
    bt = bt_lines(bridge)
    sc.check("one notifier line per valid frame with the same watts",
             [b["watts"] for b in bt] == sent, f"{len(bt)} lines")
    sc.check("every processingTime is a compact duration (ns, µs, ms or s)",
             bt and all(re.fullmatch(r"(\d+(\.\d+)?(ns|µs|ms|s)|(\d+h)?(\d+m)?\d+(\.\d+)?s)",
                                     x["proc"]) for x in bt),
             [x["proc"] for x in bt][:3])
    wrong = [(f["cadence"], b["rpm"]) for f, b in zip(frames, bt)
             if b["rpm"] != f["cadence"] and not (f["cadence"] == 255 and b["rpm"] in (0, 255))]
    sc.check("the notifier used the cadence the stick sent (0xFF, \"no cadence\": 0 or 255)",
             len(bt) == len(frames) and not wrong, wrong[:5])
    sc.check("no event was dropped and no write failed",
             not any(l and ("dropped event" in l or "failed to write" in l) for l in lines), "")
    # The notifier's own numbers agree with the bytes on air.
    bad_red = []
    for b, n in zip(bt, notes):
        if n.get("revs") is None:
            continue
        try:
            revs = int(b["revs"]) % 65536
        except ValueError:
            revs = None
        if revs != n["revs"]:
            bad_red.append(f"log {b['revs']} vs bytes {n['revs']}")
        if b["lrt"] in ("NaN", "+Inf", "-Inf"):
            bad_red.append(f"log shows lastRevTime {b['lrt']}, event time {n['lrt']} sent")
        elif abs(((int(b["lrt"]) % 65536) - n["lrt"] + 32768) % 65536 - 32768) > 1:
            bad_red.append(f"log lastRevTime {b['lrt']} vs bytes {n['lrt']}")
    sc.check("crank fields on air are the logged values reduced to 16 bits", not bad_red,
             "; ".join(bad_red[:5]))
    c255 = [b["rpm"] for b, f in zip(bt, frames) if f["cadence"] == 255]
    if c255:
        sc.metrics["notifier_rpm_for_cadence_0xFF"] = sorted(set(c255))
    pairs = matched(frames, notes)
    crank_checks(sc, pairs, bt)
    latency(sc, pairs)
    if notes:
        sc.metrics["bridge_start_to_first_notification_s"] = round(notes[0]["t"] - bridge.started, 2)
    apps = [l for l in lines if l and l.startswith("bt: app ")]
    sc.check("the central connecting is logged: \"bt: app connected: <address>\"",
             apps and all(re.fullmatch(r"bt: app (dis)?connected: ([0-9A-F]{2}:){5}[0-9A-F]{2}", a)
                          for a in apps) and apps[-1].startswith("bt: app connected: "), apps)
    # The central leaves: the bridge logs it and runs on.
    before = bridge.stdout()
    central.stop()
    sc.check("the central disconnected", central.events("disconnect"),
             [e for e in central.events("error")][-1:])
    want = apps[-1].replace("connected", "disconnected", 1) if apps else None
    sc.expect("a central leaving is logged as \"bt: app disconnected: <address>\", nothing else",
              lambda: [l for l in Bridge.lines_of(bridge.stdout()[len(before):])] == [want], 20,
              lambda: bridge.stdout()[len(before):][:300])
    sc.check("the bridge runs on after the central left", bridge.running(), bridge.stderr())
    sc.metrics["stderr"] = bridge.stderr()[-500:]


# ------------------------------------------------------------ heart rate --

# A strap beside the trainer, with beat intervals that give a rate of 138 to
# 150 bpm; the pages showing beat 9 are lost (a page 4 follows: its previous
# beat time gives both intervals) and those showing beat 24 (a page 0 follows:
# neither can be known). The bridge serves on hci1 under another name; the
# central (an app on hci0) subscribes to both measurements.
HEART_BEATS = [432, 430, 440, 420, 436, 428, 410, 445]
HEART_MISSED = [9, 24]
HEART = f"""\
sensor trainer 12345 ttype 0x05
strap hrm 48879
beats {" ".join(map(str, HEART_BEATS))}
miss {" ".join(map(str, HEART_MISSED))}
waitfile {{go}}
ride 80 200 85 1
"""
# 29 bytes: the longest name that goes out whole (in the scan response).
HEART_NAME = "Kolvarin heart rate and power"
HR_LINE = re.compile(r"^ant: (\d+): heart rate: (\d+) bpm$")
BT_HR_LINE = re.compile(r"^bt: heart rate: (\d+) bpm(?:  rr: (.*))?$")


def strap_pages(stick):
    """The strap's pages as the stick sent them (those lost not among them)."""
    out = []
    for t, rest, kv in stick.events():
        if rest.startswith("tx strap "):
            out.append({"t": t, "seq": int(kv["seq"]), "page": int(kv["page"]),
                        "count": int(kv["count"]), "time": int(kv["time"]),
                        "prev": int(kv["prev"]), "rate": int(kv["rate"])})
    return out


def expected_heart_rates(pages):
    """What an ANT+ receiver may pass on, page by page: a new beat or another
    rate, with the intervals the times prove (a step of one beat: the time
    between; two on page 4: split by its previous beat; else none)."""
    out, known, passed = [], None, None
    for p in pages:
        new = known is not None and p["count"] != known["count"]
        rr = []
        if new:
            step = (p["count"] - known["count"]) % 256
            since = (p["time"] - known["time"]) % 65536
            if step == 1 and since:
                rr = [since]
            elif step == 2 and p["page"] == 4:
                first = (p["prev"] - known["time"]) % 65536
                if 0 < first < since:
                    rr = [first, since - first]
        if new or passed != p["rate"]:
            out.append({"page": p, "bpm": p["rate"], "rr": rr})
            passed = p["rate"]
        known = p
    return out


def rr_text(rr):
    return " ".join(f"{(r * 1000 + 512) // 1024 / 1000:.3f}s" for r in rr)


def heart_rate(sc):
    sampler = CpuSampler()
    try:
        bridge, stick, central = ride_and_collect(
            sc, HEART, ["--hr", "any", "--name", HEART_NAME, "--adapter", "hci1"], capture=True,
            central_args=["--heart-rate", "--name", HEART_NAME], central_adapter="hci0",
            subscribed="hr-subscribed", watch=sampler.start,
            settled=lambda b, s, c: (
                len(c.notifications()) >= sum(1 for f in s.frames() if f["valid"])
                and len(c.heart_rates()) >= len(expected_heart_rates(strap_pages(s)))))
        # Figures only: the strap sends through the trainer's pauses.
        resource_figures(sc, bridge, stick, sampler,
                         len(central.notifications()) + len(central.heart_rates()), False)
    finally:
        sampler.stop()
    lines = bridge.lines()
    sc.check("start-up lines: banner, vendor, product, device, the strap, the adapter, the name",
             lines[1:7] == [*START_LINES, "ant: device: any", "ant: heart-rate strap: any",
                            "bt: adapter: hci1", f"bt: name: {HEART_NAME}"], lines[:7])
    hc = [rest for _, rest, _ in stick.events() if rest.startswith("hciconfig ")]
    sc.check("hciconfig hci1 down, then hci1 up, both succeeded",
             hc == ["hciconfig hci1 down rc=0", "hciconfig hci1 up rc=0"], hc)
    alias = re.search(r'variant\s+string "(.*)"', bluez(
        ["/org/bluez/hci1", "org.freedesktop.DBus.Properties.Get", "string:org.bluez.Adapter1",
         "string:Alias"]))
    sc.check(f"hci1 is called \"{HEART_NAME}\" and advertises",
             alias and alias.group(1) == HEART_NAME and active_advertisements("hci1") >= 1,
             f"alias {alias.group(1) if alias else None}, "
             f"advertisements {active_advertisements('hci1')}")
    sc.check("the central on hci0 found the peripheral by its name and the Cycling Power service",
             central.events("candidate"), "")
    res = central.events("resolved")
    services = [[u[4:8], a, b] for u, a, b in res[-1].get("services", [])] if res else []
    uuids = [u for u, _, _ in services]
    sc.check("the database holds the Cycling Power service and after it the Heart Rate service",
             "1818" in uuids and "180d" in uuids and uuids.index("1818") < uuids.index("180d"),
             services)
    flags = res[-1].get("flags", {}) if res else {}
    sc.check("the Cycling Power service is as without --hr: Feature, Measurement, Sensor Location",
             flags == {"00002a65-0000-1000-8000-00805f9b34fb": ["read"],
                       "00002a63-0000-1000-8000-00805f9b34fb": ["notify"],
                       "00002a5d-0000-1000-8000-00805f9b34fb": ["read"]}, flags)
    hr_chars = [(c["uuid"][4:8], c["flags"]) for c in res[-1].get("hr_chars", [])] if res else []
    sc.check("the Heart Rate service has exactly the Measurement (notify) and the Body Sensor "
             "Location (read)", hr_chars == [("2a37", ["notify"]), ("2a38", ["read"])], hr_chars)
    loc = central.events("body-sensor-location")
    sc.check("Body Sensor Location reads 01 (chest)", loc and loc[0]["hex"] == "01",
             loc[0]["hex"] if loc else "not read")

    # The trainer: every power as without the strap.
    frames = [f for f in stick.frames() if f["valid"]]
    sent = [f["power"] for f in frames]
    got = [n.get("power") for n in central.notifications()]
    sc.check("every power the stick sent arrived once, in order, nothing lost or added",
             sent == got, f"sent {len(sent)}, received {len(got)}")
    sc.check("one power line per frame", power_lines(bridge) == [(12345, f["power"], f["cadence"])
                                                                 for f in frames],
             f"{len(power_lines(bridge))} lines")

    # The strap.
    pages = strap_pages(stick)
    lost = [(t, dict(KV.findall(r))) for t, r, _ in stick.events() if r.startswith("lost strap ")]
    want = expected_heart_rates(pages)
    hrs = central.heart_rates()
    sc.metrics.update(strap_pages_sent=len(pages), strap_pages_lost=len(lost),
                      heart_rate_notifications=len(hrs))
    sc.check("the stick lost the pages of the beats it was told to",
             sorted({int(kv["count"]) for _, kv in lost}) == HEART_MISSED,
             sorted({int(kv["count"]) for _, kv in lost}))
    hr_log = [(int(a), int(b)) for a, b in (HR_LINE.match(l).groups() for l in lines
                                             if l and HR_LINE.match(l))]
    sc.check("one heart rate line per page of the strap, with its number and rate",
             hr_log == [(48879, p["rate"]) for p in pages],
             f"{len(hr_log)} lines, {len(pages)} pages")
    ignored = [l for l in lines if l and l.startswith("ant: received msg from ignored device")]
    sc.check("the strap is followed once heard and never logged as an ignored device",
             "ant: following heart-rate strap 48879" in lines and not ignored, ignored[:3])
    sc.check("every Heart Rate Measurement has the 8-bit form, the RR flag exactly when "
             "intervals follow, and nothing else",
             hrs and all(n["flags"] == (0x10 if n.get("rr") else 0x00) for n in hrs),
             [n["hex"] for n in hrs if n["flags"] != (0x10 if n.get("rr") else 0x00)][:5])
    got_hr = [(n.get("bpm"), n.get("rr")) for n in hrs]
    want_hr = [(w["bpm"], w["rr"]) for w in want]
    first = next((k for k in range(min(len(got_hr), len(want_hr))) if got_hr[k] != want_hr[k]),
                 None)
    sc.check("one notification per page with a new beat or another rate: the rates and RR "
             "intervals the strap's pages give, in order, nothing lost or added",
             got_hr == want_hr, f"{len(got_hr)} received, {len(want_hr)} expected, first "
             f"difference at {first}: {got_hr[first:first + 2] if first is not None else ''} vs "
             f"{want_hr[first:first + 2] if first is not None else ''}")
    # Against the strap itself: beat i came beats[(i - 1) % n] after the one before.
    wrong, covered = [], []
    for w, (bpm, rr) in zip(want, got_hr):
        c = w["page"]["count"]
        truth = [HEART_BEATS[(c - len(rr) + j) % len(HEART_BEATS)] for j in range(len(rr))]
        # Before its first beat the strap gives the rate of the first interval.
        last = HEART_BEATS[(c - 1) % len(HEART_BEATS)] if c > 0 else HEART_BEATS[0]
        if rr != truth or bpm != (61440 + last // 2) // last:
            wrong.append(f"beat {c}: {bpm} bpm {rr}, the strap's {truth}")
        covered += range(c - len(rr) + 1, c + 1)
    with_rr = set(covered)
    sc.check("each rate is the strap's for its last beat and each interval the strap's own "
             "beat interval", got_hr and not wrong, "; ".join(wrong[:3]))
    # Around each loss: after a page 4 both beats are known, after a page 0 neither.
    gaps = []
    for k in range(1, len(pages)):
        if (pages[k]["count"] - pages[k - 1]["count"]) % 256 == 2:
            c = pages[k]["count"]
            gaps.append((pages[k]["page"], {c - 1, c} <= with_rr, bool({c - 1, c} & with_rr)))
    sc.check("a beat lost before a page 4 still has both intervals, one lost before a page 0 "
             "neither (both cases on air)",
             sorted(p for p, _, _ in gaps) == [0, 4]
             and all(both if p == 4 else not some for p, both, some in gaps), gaps)
    if pages:
        # The first page's beat has none: the one before it was never heard.
        beats = set(range(pages[0]["count"] + 1, pages[-1]["count"] + 1))
        page0_gap = {b for k in range(1, len(pages)) if pages[k]["page"] == 0
                     and (pages[k]["count"] - pages[k - 1]["count"]) % 256 == 2
                     for b in (pages[k]["count"] - 1, pages[k]["count"])}
        twice = sorted({b for b in covered if covered.count(b) > 1})
        sc.check("every other beat's interval arrived, and exactly once",
                 beats - with_rr == page0_gap and not twice,
                 f"beats without an interval: {sorted(beats - with_rr)}, twice: {twice}")
    bt_hr = [(int(m.group(1)), m.group(2) or "") for m in (BT_HR_LINE.match(l) for l in lines
                                                            if l) if m]
    sc.check("one \"bt: heart rate\" line per notification, its RR intervals in seconds",
             bt_hr == [(w["bpm"], rr_text(w["rr"])) for w in want], bt_hr[:4])
    lat = sorted((n["t"] - w["page"]["t"]) * 1000 for w, n in zip(want, hrs))
    if lat:
        sc.metrics.update(heart_rate_latency_ms_median=round(statistics.median(lat), 1),
                          heart_rate_latency_ms_max=round(lat[-1], 1))
    sc.check("no event was dropped and no write failed",
             not any(l and ("dropped event" in l or "failed to write" in l) for l in lines), "")
    sc.check("bridge still running at the end of the ride", bridge.running(), bridge.stderr())
    sc.metrics["stderr"] = bridge.stderr()[-500:]


# ---------------------------------------------------------- device filter --

FILTER = """\
sensor a 12345 ttype 0x05
sensor b 0x51234 ttype 0x01 offset 500
sensor hrm 0x0BEEF type 120 offset 1000
waitfile {go}
ride 24 100 90 1
"""


def device_filter(sc):
    bridge, stick, central = ride_and_collect(
        sc, FILTER, ["--device", "332340"],
        settled=lambda b, s, c: len(c.notifications()) >= sum(
            1 for f in s.frames() if f["sensor"] == "b"))
    check_startup_log(sc, bridge, "ant: device: 0x51234/332340")
    frames = stick.frames()
    a = [f for f in frames if f["sensor"] == "a"]
    b = [f for f in frames if f["sensor"] == "b"]
    hrm = [f for f in frames if f["sensor"] == "hrm"]
    lines = bridge.lines()
    ign = [l for l in lines if l and l.startswith("ant: received msg from ignored device ")]
    want_ign = sorted(["ant: received msg from ignored device 12345"] * len(a) +
                      [f"ant: received msg from ignored device {0x0BEEF}"] * len(hrm))
    sc.check("an ignored-device line for each broadcast of the other sensor and the HRM",
             sorted(ign) == want_ign, f"{len(ign)} lines for {len(a)} + {len(hrm)} broadcasts")
    pl = power_lines(bridge)
    sc.check("power lines only for device 332340 (20-bit number from the transmission type)",
             pl == [(332340, f["power"], f["cadence"]) for f in b], f"{len(pl)} lines")
    got = [n.get("power") for n in central.notifications()]
    sc.check("the central received exactly the chosen sensor's powers",
             got == [f["power"] for f in b], f"{len(got)} of {len(b)}")
    sc.check("bridge still running", bridge.running(), bridge.stderr())
    sc.stop_all()
    follow_first(sc)


# Without --device: the first power sensor heard (a: each tick sends a, then
# b, then the HRM) is followed alone; once it has been quiet for 30 s, b is.
FOLLOW = """\
sensor a 12345 ttype 0x05
sensor b 0x51234 ttype 0x01 offset 500
sensor hrm 0x0BEEF type 120 offset 1000
waitfile {go}
ride 12 100 90 1
mute a
ride 140 200 60 1
"""


def follow_first(sc):
    sc.dir = sc.sub("any")

    def dropped(b):
        return b.lines().count("ant: dropped event, buffer full")
    bridge, stick, central = ride_and_collect(
        sc, FOLLOW,
        settled=lambda b, s, c: len(c.notifications()) + dropped(b) >= len(power_lines(b)))
    lines = bridge.lines()
    frames = [f for f in stick.frames() if f["valid"]]
    a = [f for f in frames if f["sensor"] == "a"]
    b = [f for f in frames if f["sensor"] == "b"]
    follow = [l for l in lines if l and l.startswith("ant: following power sensor")]
    sc.check("any device: one line names the sensor followed and how to choose another",
             follow == ["ant: following power sensor 12345, the first one heard; choose one "
                        "with --device"], "; ".join(follow))
    switched = [l for l in lines if l and " silent for " in l]
    sc.check("any device: one line tells that 332340 is followed once 12345 was silent",
             switched == ["ant: power sensor 12345 silent for 30s, following 332340"],
             "; ".join(switched))
    sc.check("any device: no line of the several-sensors kind any more",
             not any(l and l.startswith("ant: several power sensors") for l in lines), "")
    pl = power_lines(bridge)
    k = len(b) - (len(pl) - len(a))  # b's first page that is followed
    followed = a + b[k:] if 0 < k <= len(b) else []
    sc.check("any device: power lines for every page of 12345, then for those of 332340 from the "
             "switch on, none for the HRM",
             followed and pl == [(f["number"], f["power"], f["cadence"]) for f in followed],
             f"{len(pl)} lines for {len(a)} + {len(b)} pages")
    if followed and a:
        # The stick's send times stand for the bridge's: within a second.
        quiet = b[k]["t"] - a[-1]["t"]
        before = b[k - 1]["t"] - a[-1]["t"]
        sc.metrics["switch_after_s"] = round(quiet, 2)
        sc.check("any device: 332340 followed at its first page 30 s after the last of 12345",
                 29 <= quiet <= 31 and before < 31, f"after {quiet:.2f} s (page before: "
                 f"{before:.2f} s)")
    ign = [l for l in lines if l and l.startswith("ant: received msg from ignored device ")]
    sc.check("any device: an ignored-device line for each page of 332340 before the switch, none "
             "for the HRM",
             ign == ["ant: received msg from ignored device 332340"] * k,
             f"{len(ign)} lines, {k} pages of 332340 before the switch")
    got = [n.get("power") for n in central.notifications()]
    sent = [f["power"] for f in followed]
    it = iter(sent)
    subseq = all(any(p == s for s in it) for p in got)
    sc.check("any device: notifications are the followed sensor's powers in order, each page "
             "notified or logged as dropped", subseq and len(got) + dropped(bridge) == len(sent),
             f"{len(got)} notified + {dropped(bridge)} dropped of {len(sent)}")
    sc.metrics["any_device_dropped"] = dropped(bridge)
    # The crank goes on across the switch: the notifier's cadence for each
    # notified page (its line of the same watts; the powers are distinct).
    bt = {x["watts"]: x for x in bt_lines(bridge)}
    pairs = [(f, n) for f, n in matched(followed, central.notifications()) if f["power"] in bt]
    crank_checks(sc, pairs, [bt[f["power"]] for f, _ in pairs])
    sc.check("bridge still running", bridge.running(), bridge.stderr())


# ---------------------------------------------------------------- unplug --

UNPLUG = """\
sensor trainer 12345
waitfile {go}
ride 16 180 85 1
unplug
"""


def unplug(sc):
    w = sc.dir
    go = os.path.join(w, "go")
    central = start_central(sc, w)
    stick = start_stick(sc, w, UNPLUG.format(go=go))
    bridge = sc.start(Bridge(w))
    sc.expect("central subscribed to the measurement",
              lambda: central.events("subscribed"), 120, abort=bridge)
    running = active_advertisements()
    sc.check("bluetoothd holds the bridge's advertisement while it runs", running >= 1, running)
    open(go, "w").close()
    sc.expect("stick unplugged itself", lambda: stick.has("unplugged"), 60)
    t_unplug = mono()
    sc.expect("USB device gone from the host", lambda: usb_device() is None, 20)
    if sc.expect("bridge ends after the unplug", lambda: not bridge.running(), 60):
        sc.metrics["unplug_to_exit_s"] = round(bridge.ended - t_unplug, 2)
    rc = bridge.poll()
    err = bridge.stderr().strip()
    sc.metrics["stderr"] = err[-500:]
    sc.check("exit status 2 (fatal stop)", rc == 2, f"exit status {rc}")
    sc.check("a clear text on standard error",
             err and re.search(r"(disconnect|no device|unplug|gone|removed|lost)", err, re.I), err)
    sc.check("nothing of the fatal text went to the log", err not in bridge.stdout(), "")
    frames = [f["power"] for f in stick.frames() if f["valid"]]
    got = [n.get("power") for n in central.notifications()]
    sc.check("every frame before the unplug was notified", got == frames,
             f"{len(got)} of {len(frames)}")
    sc.expect("bluetoothd dropped the advertisement",
              lambda: 0 <= active_advertisements() <= running - 1, 20,
              lambda: f"{running} -> {active_advertisements()}")
    sc.expect("bluetoothd dropped the Cycling Power service (the central sees it removed)",
              lambda: central.events("service-removed") or central.events("disconnected"), 30,
              "")
    sc.metrics["central_saw"] = [e["ev"] for e in central.events()
                                 if e["ev"] in ("service-removed", "disconnected")]


# ------------------------------------------------------ the kernel driver --

IDLE = """\
sensor trainer 12345
"""


def claim_text(dev):
    bus = int(read(dev + "/busnum"))
    addr = int(read(dev + "/devnum"))
    label = f"vid=0fcf,pid=1008,bus={bus},addr={addr}"
    return (f"failed to select interface #0 alternate setting 0 of config 1 of device {label}: "
            f"failed to claim interface 0 on {label},config=1: "
            f"libusb: device or resource busy [code -6]")


BUSY_HINT = ("hint: usb_serial_simple or another program holds the stick: replug it (the udev "
             "rule frees it) or run modprobe -r usb_serial_simple")


def iface_driver(dev):
    link = f"{dev}/{os.path.basename(dev)}:1.0/driver"
    return os.path.basename(os.readlink(link)) if os.path.islink(link) else None


def kernel_driver(sc):
    rc = subprocess.run(["modprobe", "usb_serial_simple"], capture_output=True, text=True)
    sc.check("usb_serial_simple loads", rc.returncode == 0, rc.stderr)
    w = sc.sub("bound")
    stick = start_stick(sc, w, IDLE)
    dev = usb_configured()
    if not dev:
        return
    sc.expect("the kernel driver binds interface 0", lambda: iface_driver(dev), 20,
              lambda: "driver " + str(iface_driver(dev)))
    sc.metrics["tty"] = sorted(os.path.basename(p) for p in glob.glob(f"{dev}/*:1.0/ttyUSB*"))
    bridge = sc.start(Bridge(w))
    sc.expect("bridge ends", lambda: not bridge.running(), 60)
    err = bridge.stderr()
    want = claim_text(dev)
    sc.check("exit status 2", bridge.poll() == 2, bridge.poll())
    sc.check("fatal text: the claim fails with \"device or resource busy\" inside the wrapping texts",
             any(l.endswith(want) for l in err.splitlines()), err.strip())
    lines = err.splitlines()
    after = [lines[i + 1] for i, l in enumerate(lines[:-1]) if l.endswith(want)]
    sc.check("the line after it names the fix", after == [BUSY_HINT], " | ".join(after))
    sc.check("the XXX line is logged, \"ant: device opened\" is not",
             bridge.has("XXX 4047 4104") and not bridge.has("ant: device opened"), "")
    sc.check("the kernel driver is still bound (nothing detached it)", iface_driver(dev), "")
    sc.metrics["busy_stderr"] = err.strip()
    sc.stop_all()
    # The shipped udev rule, run by a real udevd: the driver binds the
    # stick as before, the rule takes it off again, and the bridge claims it.
    rule = dist_file("*.rules")
    if not sc.check("the tree ships a udev rule for the stick", rule,
                    os.path.relpath(rule, ARGS.source_dir) if rule else "nothing under dist/"):
        return
    sc.metrics["dist_rule"] = os.path.relpath(rule, ARGS.source_dir)
    w = sc.sub("released")
    udevd = shutil.which("systemd-udevd", path="/lib/systemd:/usr/lib/systemd:/usr/sbin:/sbin")
    if udevd:
        os.makedirs("/etc/udev/rules.d", exist_ok=True)
        shutil.copy(rule, "/etc/udev/rules.d/")
        sc.start(Proc("udevd", [udevd], w))
        sc.expect("udevd runs", lambda: subprocess.run(
            ["udevadm", "control", "--ping"], capture_output=True).returncode == 0, 60)
        sc.start(Proc("udev-monitor", ["udevadm", "monitor", "--kernel", "--udev",
                                       "--subsystem-match=usb"], w))
        sc.expect("udev monitor listening", lambda: "monitor will print" in read(
            os.path.join(w, "udev-monitor.out")), 30)
        sc.metrics["rule_effect"] = "applied by systemd-udevd in the guest"
    else:
        sc.metrics["rule_effect"] = ("no udevd in the guest: the rule's RUN (unbind through "
                                     "sysfs) done by the test")
    go = os.path.join(w, "go")
    stick = start_stick(sc, w, "sensor trainer 12345\nwaitfile %s\nride 4 222 70\n" % go)
    dev = usb_configured()
    if not dev:
        return
    intf = os.path.basename(dev) + ":1.0"
    monitor = os.path.join(w, "udev-monitor.out")
    if udevd:
        sc.expect("udev saw the driver bind the stick, then the rule unbind it",
                  lambda: re.search(r"KERNEL\[.*\] unbind .*" + re.escape(intf), read(monitor)),
                  30, lambda: " | ".join(l for l in read(monitor).splitlines() if intf in l)[:600])
    else:
        sc.expect("the kernel driver binds the stick", lambda: iface_driver(dev), 20)
        with open(f"/sys/bus/usb/drivers/{iface_driver(dev)}/unbind", "w") as f:
            f.write(intf)
    sc.check("with the rule no kernel driver holds interface 0", iface_driver(dev) is None,
             f"bound to {iface_driver(dev)}" if iface_driver(dev) else "")
    bridge = sc.start(Bridge(w))
    sc.expect("bridge claims the stick and reaches scan mode",
              lambda: bridge.has("ant: scan mode started"), 60, abort=bridge)
    open(go, "w").close()
    sc.expect("power pages reach the bridge", lambda: len(power_lines(bridge)) >= 4, 30,
              abort=bridge)
    sc.stop_all()
    subprocess.run(["rmmod", "usb_serial_simple"], capture_output=True)


def dist_file(pattern):
    hits = sorted(glob.glob(os.path.join(ARGS.source_dir, "dist", "**", pattern), recursive=True))
    return hits[0] if hits else None


# ------------------------------------------------------- set-up answers --

# The set-up messages as the bridge names them, in the order sent.
SETUP_MESSAGES = ["set network key", "assign channel", "set channel id", "set channel frequency",
                  "enable extended messages", "open rx scan mode"]

SETUP_CASES = [
    # name, script lines, expected fatal text or None for success
    ("stray byte before the start-up message", "answer reset stray", "expected TX SYNC, got 55"),
    ("start-up message with a bad checksum", "answer reset badsum", "invalid checksum"),
    # A sensor's page is no answer: the set-up waits on for the acknowledgement.
    ("broadcast in place of the third acknowledgement", "answer 3 broadcast",
     "no answer from the stick to set channel id within 2s"),
    ("start-up message in place of the fifth acknowledgement", "answer 5 startup",
     "expected 40, got 6F"),
    ("acknowledgement with a bad checksum", "answer 2 badsum", "invalid checksum"),
    ("acknowledgements carrying an error code still pass",
     "\n".join(f"answer {k} errorcode" for k in range(1, 7)), None),
    ("a leftover broadcast before the start-up message is skipped", "answer reset leftover", None),
    ("pages of three sensors before each acknowledgement are skipped",
     "sensor neighbour 54321\nsensor hrm 0x0BEEF type 120\n"
     + "\n".join(f"answer {k} broadcastfirst" for k in range(1, 7)), None),
]


def setup_answers(sc):
    for k, (what, lines, text) in enumerate(SETUP_CASES):
        w = sc.sub(f"case{k}")
        stick = start_stick(sc, w, "sensor trainer 12345\n" + lines + "\n")
        bridge = sc.start(Bridge(w))
        if text is None:
            sc.expect(f"{what}: scan mode started",
                      lambda: bridge.has("ant: scan mode started"), 60, abort=bridge)
            # Not stopped while it registers its advertisement: bluetoothd
            # would keep that one.
            sc.expect(f"{what}: advertising", lambda: bridge.has("bt: BLE advertising..."), 60,
                      abort=bridge)
            if "three sensors" in what:
                n = sum(1 for _, r, _ in stick.events() if r.startswith("tx broadcast before ack "))
                sc.check(f"{what}: the stick sent 3 pages before each of the 6 acknowledgements",
                         n == 18, f"{n} pages")
            if "error code" in what:
                want = [f"ant: the stick answered {m} with response code 0x28, going on"
                        for m in SETUP_MESSAGES]
                got = [l for l in bridge.lines() if l and l.startswith("ant: the stick answered")]
                sc.check(f"{what}: each code logged once, in order", got == want, "; ".join(got))
        else:
            sc.expect(f"{what}: bridge ends", lambda: not bridge.running(), 60)
            err = bridge.stderr().strip()
            sc.check(f"{what}: exit status 2 and \"{text}\" on standard error",
                     bridge.poll() == 2 and any(l.endswith(text) for l in err.splitlines()),
                     f"exit {bridge.poll()}: {err}")
            sc.check(f"{what}: \"ant: device opened\" logged, scan mode not",
                     bridge.has("ant: device opened") and not bridge.has("ant: scan mode started"),
                     "")
            left = active_advertisements()
            if left > 0:
                sc.metrics.setdefault("advertisements_left_by_a_bridge_that_died_registering",
                                      []).append(f"{what}: {left}")
            if "third" in what:
                n = sum(1 for _, r, _ in stick.events() if r.startswith("rx id="))
                sc.check(f"{what}: set-up messages 4 to 6 were not sent", n == 4,
                         f"{max(n - 1, 0)} set-up messages after the reset")
        sc.stop_all()
    # No stick at all.
    wait_usb_gone(sc)
    w = sc.sub("nostick")
    bridge = sc.start(Bridge(w))
    sc.expect("no stick: bridge ends", lambda: not bridge.running(), 60)
    err = bridge.stderr().strip()
    sc.check("no stick: exit status 2 and \"device not found\"",
             bridge.poll() == 2 and any(l.endswith("device not found") for l in err.splitlines()),
             f"exit {bridge.poll()}: {err}")
    sc.check("no stick: the XXX line is logged all the same", bridge.has("XXX 4047 4104"), "")


# --------------------------------------- bluetoothd and hci0 come and go --

OUTAGE = """\
sensor trainer 12345
waitfile {go}
ride 900 100 90 1
"""


def pids_of(comm):
    """The running processes of that name (not the ended ones nobody reaped)."""
    out = []
    for d in glob.glob("/proc/[0-9]*"):
        if read(d + "/comm").strip() == comm and read(d + "/stat").rpartition(")")[2][:2] != " Z":
            out.append(int(os.path.basename(d)))
    return out


def powered(adapter):
    return "boolean true" in bluez([f"/org/bluez/{adapter}", "org.freedesktop.DBus.Properties.Get",
                                    "string:org.bluez.Adapter1", "string:Powered"])


def hci0_powered():
    return powered("hci0")


def controllers():
    return sorted(os.path.basename(p) for p in glob.glob("/sys/class/bluetooth/hci*"))


def adapters_ready(names):
    out = bluez(["/", "org.freedesktop.DBus.ObjectManager.GetManagedObjects"])
    return all(f'object path "/org/bluez/{n}"' in out for n in names)


BLUETOOTHD = []  # the guest's bluetoothd command line, taken before any scenario


def restart_bluetoothd(sc):
    """Away: bluetoothd is stopped (SIGTERM, as systemctl restart does)."""
    pid = pids_of("bluetoothd")
    if not sc.check("bluetoothd runs", pid, ""):
        return
    os.kill(pid[0], signal.SIGTERM)
    sc.expect("bluetoothd ended", lambda: not pids_of("bluetoothd"), 20)


def start_bluetoothd(sc, adapters=("hci0", "hci1")):
    """Starts bluetoothd as the guest did (as its service would restart it)."""
    log = open("/run/vm/bluetoothd.log", "a")
    subprocess.Popen(BLUETOOTHD, stdout=log, stderr=subprocess.STDOUT,
                     stdin=subprocess.DEVNULL, start_new_session=True)
    sc.expect("bluetoothd is back" + "".join(f" with {a}" for a in adapters[:1])
              + "".join(f" and {a}" for a in adapters[1:]),
              lambda: adapters_ready(adapters) and "object path" in bluez(
                  ["/", "org.freedesktop.DBus.ObjectManager.GetManagedObjects"]), 60)


def stop_controllers(sc):
    """Away: the virtual controllers go (btvirt ends), hci0 and hci1 with them."""
    pid = pids_of("btvirt")
    if not sc.check("btvirt runs", pid, ""):
        return
    sc.state = {"n": len(controllers())}
    os.kill(pid[0], signal.SIGTERM)
    sc.expect("the controllers are gone", lambda: not controllers(), 20, lambda: controllers())


def start_controllers(sc):
    # As the guest's start does (bt-controllers makes again a controller that
    # missed the kernel's reset deadline).
    n = sc.state["n"]
    tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vm", "guest", "bt-controllers")
    p = subprocess.run([tool, str(n), "/run/vm"], capture_output=True, text=True, timeout=300)
    sc.metrics["controllers_start"] = p.stdout.strip().splitlines()
    sc.check("bt-controllers made them again", p.returncode == 0, (p.stdout + p.stderr)[-300:])
    sc.expect("the controllers are back and bluetoothd has them",
              lambda: adapters_ready([f"hci{i}" for i in range(n)]), 60)


def power(state):
    def act(sc):
        rc = subprocess.run(["btmgmt", "--index", "0", "power", state], capture_output=True,
                            text=True, timeout=30)
        sc.check(f"btmgmt --index 0 power {state}", rc.returncode == 0, rc.stdout + rc.stderr)
        if state == "on":
            sc.expect("bluetoothd sees hci0 powered", hci0_powered, 30)
    return act


def outage(sc, away, back, gone_line, own_stack_goes):
    """A ride during which Bluetooth goes away and comes back: the bridge says
    so, the ANT side reads on, the bridge registers again once bluetoothd and
    hci0 are back and powered, and the central finds it again and receives
    notifications. own_stack_goes: the central's adapter (or its bluetoothd)
    goes too, so a new central is started, as a phone restarts its app."""
    w = sc.dir
    go = os.path.join(w, "go")
    central = start_central(sc, w, reconnect=True)
    stick = start_stick(sc, w, OUTAGE.format(go=go))
    bridge = sc.start(Bridge(w))
    sc.expect("central subscribed to the measurement", lambda: central.events("subscribed"), 120,
              abort=bridge)
    open(go, "w").close()
    sc.expect("notifications flow", lambda: len(central.notifications()) >= 8, 30, abort=bridge)
    startup = bridge.lines()
    sc.check("no Bluetooth loss logged before the outage",
             not any(l and re.search(r"went away|powered off|dropped", l) for l in startup), "")

    t_start = mono()
    away(sc)
    t_away = mono()
    if away is not restart_bluetoothd:
        # bluetoothd 5.66 may abort when hci0 is powered off or goes while it
        # holds an advertisement (it re-adds it, is refused with 0x0b, and
        # answers a registration long gone); it is then started again, as its
        # service would be, and the bridge must wait for it.
        try:
            wait_for(lambda: not pids_of("bluetoothd"), 3, "")
            sc.metrics["bluetoothd_aborted"] = True
            gone_line = "bt: bluetoothd went away, waiting for it"
            own_stack_goes = True
        except Expired:
            sc.metrics["bluetoothd_aborted"] = False
    if sc.expect(f"bridge logs \"{gone_line}\"", lambda: bridge.has(gone_line), 30, abort=bridge):
        sc.metrics["away_to_log_s"] = round(mono() - t_away, 2)
    if own_stack_goes:
        central.stop()
    pl = len(power_lines(bridge))
    sc.expect("the ANT side reads on while Bluetooth is away (power lines go on)",
              lambda: len(power_lines(bridge)) >= pl + 8, 30, abort=bridge)
    drops = [l for l in bridge.lines() if l and l.startswith("bt: waiting for Bluetooth, readings "
                                                             "dropped so far: ")]
    sc.check("dropped readings are counted, at most one line a second",
             drops and len(drops) <= mono() - t_start + 1, f"{len(drops)} lines")

    if sc.metrics.get("bluetoothd_aborted"):
        start_bluetoothd(sc, () if away is stop_controllers else ("hci0", "hci1"))
    back(sc)
    t_back = mono()
    if sc.expect("bridge logs \"bt: BLE advertising...\" again",
                 lambda: bridge.lines().count("bt: BLE advertising...") >= 2, 30, abort=bridge):
        sc.metrics["back_to_advertising_s"] = round(mono() - t_back, 2)
    if own_stack_goes:
        # A new bluetoothd powers hci1 on by itself; the app starts after that.
        sc.expect("hci1 is powered again", lambda: powered("hci1"), 30)
        central = start_central(sc, w, reconnect=True, name="central2")
        before = 0
    else:
        before = len(central.notifications())
    if sc.expect("the central receives notifications again",
                 lambda: len(central.notifications()) >= before + 4, 120, abort=bridge):
        first = central.notifications()[before]
        sc.metrics["back_to_notification_s"] = round(first["t"] - t_back, 2)
    lines = bridge.lines()
    sc.check("the bridge runs on", bridge.running(), bridge.stderr()[-300:])
    sc.check("no write failed", not any(l and "failed to write" in l for l in lines), "")
    notes = central.notifications()[before:]
    sent = {f["power"] for f in stick.frames() if f["valid"]}
    sc.check("the notifications after the outage are the stick's pages (8 bytes, flags 0x0020)",
             notes and all(n["len"] == 8 and n["flags"] == 0x20 and n["power"] in sent
                           for n in notes), [n["hex"] for n in notes][:3])
    sc.metrics["bridge_bt_lines"] = [l for l in lines if l and l.startswith("bt: ")
                                     and not l.startswith("bt: watts: ")][:12]
    sc.metrics["stderr"] = bridge.stderr()[-300:]


def bluetoothd_restart(sc):
    outage(sc, restart_bluetoothd, start_bluetoothd, "bt: bluetoothd went away, waiting for it",
           True)


def controllers_restart(sc):
    outage(sc, stop_controllers, start_controllers, "bt: adapter hci0 went away, waiting for it",
           True)


def power_cycle(sc):
    outage(sc, power("off"), power("on"),
           "bt: adapter hci0 powered off, waiting for it to be powered on", False)


# ------------------------------------------------------------------ demo --

def demo(sc, seconds):
    ticks = max(8, int(seconds * 4))
    seg = ticks // 4
    script = ("sensor trainer 12345\nwaitfile {go}\n"
              f"ride {seg} 120 70 3\nride {seg} 200 85 2\npause 5000\nride {seg} 260 95 1\n"
              f"ride {ticks - 3 * seg} 240 80 -2\n")
    paint = demo_view.Paint(ARGS.color)
    matcher = demo_view.Matcher()
    cadence = demo_view.AppCadence()
    stop = {"pos": {}, "header": False, "after": []}

    def say(tag, text):
        print(demo_view.tagged_line(tag, text, paint), flush=True)

    def say_after_readings(tag, text):
        # After the readings of the pages sent before it, whose notifications
        # are read later.
        stop["after"].append((tag, text))
        if not matcher.pages:
            flush_after()

    def flush_after():
        for tag, text in stop["after"]:
            say(tag, text)
        stop["after"] = []

    def follow(path, show):
        pos = stop["pos"].get(path, 0)
        try:
            with open(path, errors="replace") as f:
                f.seek(pos)
                data = f.read()
        except FileNotFoundError:
            return
        cut = data.rfind("\n") + 1
        stop["pos"][path] = pos + len(data[:cut].encode())
        for line in data[:cut].splitlines():
            show(line)

    def show_pairs(pairs):
        # One line per reading: the page as sent, as the app got it, the latency.
        for page, note in pairs:
            got = None
            if note is not None:
                got = {"power": note["power"],
                       "rpm": cadence.update(note["t"], note["revs"], note["lrt"]),
                       "latency_ms": (note["t"] - page["t"]) * 1000 if page else None}
            if not stop["header"]:
                stop["header"] = True
                print(demo_view.header_line(paint), flush=True)
            print(demo_view.reading_line(page, got, paint), flush=True)
            if ARGS.raw:
                value = " ".join(f"{b:02X}" for b in bytes.fromhex(note["hex"])) if note else "-"
                print(f"{'':9}bytes {page['hex'] if page else '-'}  →  {value}", flush=True)
        if not matcher.pages:
            flush_after()

    def show_stick(line):
        t, _, rest = line.partition(" ")
        kv = dict(KV.findall(rest))
        if rest.startswith("tx frame "):
            if kv["valid"] == "1":
                show_pairs(matcher.page({"t": float(t), "power": int(kv["power"]),
                                         "cadence": int(kv["cadence"]),
                                         "hex": rest.split("hex=")[1]}))
            else:
                say("trainer", f"a page with a bad checksum ({kv['power']} W), not for the app")
        elif rest.startswith("pause ms="):
            say_after_readings("trainer", f"quiet for {int(kv['ms']) / 1000:.0f} s "
                "(the bridge's idle CPU is measured)")
        elif ARGS.raw and rest.startswith("rx id="):
            say("stick", "got " + rest.split("hex=")[1])
        elif ARGS.raw and rest.startswith("tx ") and "hex=" in rest:
            say("stick", "sent " + rest.split("hex=")[1])

    def show_kolvarin(line):
        m = STAMP.match(line)
        msg = m.group(1) if m else line
        # The per-page lines are the readings shown above (all in bridge.out).
        if not (POWER_LINE.match(msg) or BT_LINE.match(msg)):
            say("bridge", msg)

    def show_central(line):
        try:
            e = json.loads(line)
        except ValueError:
            return
        if e["ev"] == "notify":
            b = bytes.fromhex(e["hex"])
            if len(b) == 8:
                _, p, r, t = struct.unpack("<HHHH", b)
                show_pairs(matcher.note({"t": e["t"], "power": p, "revs": r, "lrt": t,
                                         "hex": e["hex"]}))
            else:
                say("central", f"a value of {len(b)} bytes: {e['hex']}")
        elif e["ev"] in ("candidate", "connected", "subscribed", "disconnect", "disconnected"):
            say("central", {"candidate": "found Kolvarincranklet (Cycling Power)",
                            "subscribed": "subscribed to the power measurement",
                            "disconnect": "disconnected (the app leaves)"}.get(
                e["ev"], e["ev"]))
        elif e["ev"] in ("feature", "sensor-location") and ARGS.raw:
            say("central", f"read the {e['ev']}: {e['hex']}")
        elif e["ev"] == "error":
            say("central", f"error: {e.get('what')}: {e.get('text')}")

    def pump():
        w = sc.dir
        follow(os.path.join(w, "stick.log"), show_stick)
        follow(os.path.join(w, "bridge.out"), show_kolvarin)
        follow(os.path.join(w, "central.jsonl"), show_central)
        return False

    # Stream while the ride runs: wrap the waits so they also print.
    global wait_for
    plain = wait_for

    def wait_and_show(pred, timeout, what):
        return plain(lambda: pump() or pred(), timeout, what)
    wait_for = wait_and_show
    sc.quiet = True
    print("demo: the central scans on hci1, the emulated trainer is plugged in, then the bridge "
          "starts", flush=True)
    try:
        happy_path(sc, live=pump, script=script)
        pump()
        show_pairs(matcher.flush())
        flush_after()
    finally:
        wait_for = plain
    m = sc.metrics
    frames = [f for f in Stick.frames_of(os.path.join(sc.dir, "stick.log")) if f["valid"]]
    sent = len(frames)
    got = m.get("notifications", 0)
    failed = [c["name"] for c in sc.checks if not c["ok"]]
    print("\n=== summary ===", flush=True)
    print(f"pages sent by the trainer:       {sent}")
    print(f"notifications received:          {got}")
    print(f"lost:                            {sent - got}")
    if "latency_ms_median" in m:
        print(f"latency stick -> central:        median {m['latency_ms_median']} ms, "
              f"p99 {m['latency_ms_p99']} ms, max {m['latency_ms_max']} ms")
    print(f"bridge start to first notification: {m.get('bridge_start_to_first_notification_s')} s")
    if "bridge_vmhwm_kib" in m:
        print(f"bridge memory:                   peak resident {m['bridge_vmhwm_kib']} KiB "
              f"({m['bridge_vmhwm_mib']} MiB), at the end {m.get('bridge_vmrss_kib')} KiB "
              f"({m.get('bridge_vmrss_mib')} MiB)")
    names = m.get("bridge_thread_names", [])
    print(f"bridge threads:                  {m.get('bridge_threads')} ("
          + ", ".join(f"{names.count(n)} x {n}" for n in sorted(set(names))) + ")")
    if "bridge_ride_cpu_s" in m:
        print(f"bridge CPU during the ride:      {m['bridge_ride_cpu_s']} s, "
              f"{m.get('bridge_cpu_ms_per_notification')} ms per notification")
    if "bridge_idle_cpu_s_per_s" in m:
        print(f"bridge CPU while quiet:          {m['bridge_idle_cpu_s_per_s']} s per s "
              f"({m['bridge_idle_cpu_percent']} % of one core, over "
              f"{m['bridge_idle_window_s']} s)")
    print(f"checks: {len(sc.checks) - len(failed)} passed, {len(failed)} failed"
          + (": " + "; ".join(failed) if failed else ""), flush=True)
    demo_chart(sc, frames)


def demo_chart(sc, frames):
    """The ride as the trainer sent it and as the app got it, and the
    latencies of the summary (the same pairing), as one SVG in the results."""
    notes = []
    for line in read(os.path.join(sc.dir, "central.jsonl")).splitlines():
        try:
            e = json.loads(line)
        except ValueError:
            continue
        b = bytes.fromhex(e.get("hex", "")) if e.get("ev") == "notify" else b""
        if len(b) == 8:
            _, p, r, t = struct.unpack("<HHHH", b)
            notes.append({"t": e["t"], "power": p, "revs": r, "lrt": t})
    cadence = demo_view.AppCadence()
    got = [(n["t"], n["power"], cadence.update(n["t"], n["revs"], n["lrt"])) for n in notes]
    lat = [(n["t"] - f["t"]) * 1000 for f, n in matched(frames, notes)]
    chart = os.path.join(ARGS.results, "ride.svg")
    demo_view.write_svg(chart, [(f["t"], f["power"], f["cadence"]) for f in frames], got, lat)
    shown = os.path.relpath(chart)
    print(f"chart of the ride:               {chart if shown.startswith('..') else shown}",
          flush=True)


# ------------------------------------------------------------------ main --

# ---------------------------------------------- system calls per page --

# Only when asked for (--only syscalls): the bridge, then the floor program
# (bench/footprint/floor, beside the bridge in the build), each under strace
# on the emulated stick with the real libusb, counting the system calls of
# all their threads from one page's power line to the one SYSCALL_PAGES later.
SYSCALL_PAGES = 40
SYSCALL_SETTLE = 4  # pages left out first
SYSCALL_RIDE = """\
sensor trainer 12345 ttype 0x05
waitfile {go}
ride %d 250 90 1
""" % (SYSCALL_SETTLE + SYSCALL_PAGES + 4)
STRACE_CALL = re.compile(r"^(\d+)\s+\d+\.\d+\s+([a-z_0-9]+)\((\d+, ([A-Z_0-9]+))?")
PAGE_WRITE = re.compile(r'ant: \d+: power: ')


def strace_wrap(path):
    return [shutil.which("strace") or "strace", "-f", "-qq", "-ttt", "-s", "200", "-o", path,
            "--"]


def count_syscalls(path):
    """(calls per page, {name: per page}, {thread: per page}) over SYSCALL_PAGES
    pages after SYSCALL_SETTLE, from one power line's write to the one
    SYSCALL_PAGES later; ioctls go by their request. None with too few pages."""
    calls = []
    for line in read(path).splitlines():
        m = STRACE_CALL.match(line)  # "<... resumed>" lines do not match
        if m:
            name = m.group(2) + (" " + m.group(4) if m.group(2) == "ioctl" and m.group(4) else "")
            calls.append((m.group(1), name, PAGE_WRITE.search(line) is not None))
    marks = [i for i, c in enumerate(calls) if c[2]]
    if len(marks) < SYSCALL_SETTLE + SYSCALL_PAGES + 1:
        return None
    window = calls[marks[SYSCALL_SETTLE]:marks[SYSCALL_SETTLE + SYSCALL_PAGES]]
    main = calls[0][0]
    names, threads = {}, {}
    for tid, name, _ in window:
        names[name] = names.get(name, 0) + 1
        who = "main" if tid == main else "other threads"
        threads[who] = threads.get(who, 0) + 1

    def per_page(counted):
        return {k: round(v / SYSCALL_PAGES, 2)
                for k, v in sorted(counted.items(), key=lambda x: -x[1])}
    return round(len(window) / SYSCALL_PAGES, 2), per_page(names), per_page(threads)


def syscalls(sc):
    if not shutil.which("strace"):
        sc.check("strace is there to count the system calls", False, "strace not found")
        return
    trace = os.path.join(sc.dir, "bridge.strace")
    ride_and_collect(sc, SYSCALL_RIDE, under=strace_wrap(trace))
    sc.stop_all()
    bridge = count_syscalls(trace)
    if sc.check("strace saw the bridge's pages", bridge, f"pages in {trace}"):
        (sc.metrics["bridge_syscalls_per_page"], sc.metrics["bridge_syscalls_by_name"],
         sc.metrics["bridge_syscalls_by_thread"]) = bridge
    floor_path = os.path.join(os.path.dirname(ARGS.bridge), "bench", "footprint", "floor")
    if not os.access(floor_path, os.X_OK):
        sc.check("the floor program is built beside the bridge", False, floor_path)
        return
    w = sc.sub("floor")
    go = os.path.join(w, "go")
    stick = start_stick(sc, w, SYSCALL_RIDE.format(go=go))
    trace = os.path.join(w, "floor.strace")
    floor = sc.start(Proc("floor", [*strace_wrap(trace), floor_path], w))
    sc.expect("the floor program took the stick's set-up", lambda: "ready" in floor.stdout(), 30,
              abort=floor)
    open(go, "w").close()
    sc.expect("stick played its ride for the floor program", lambda: stick.has("script done"),
              120, abort=floor)
    sc.stop_all()
    counted = count_syscalls(trace)
    if sc.check("strace saw the floor program's pages", counted, floor.stderr()[-300:]):
        (sc.metrics["floor_syscalls_per_page"], sc.metrics["floor_syscalls_by_name"],
         sc.metrics["floor_syscalls_by_thread"]) = counted
    if bridge and counted:
        sc.check("the bridge makes no more system calls per page than the floor program",
                 bridge[0] <= counted[0], f"bridge {bridge[0]}, floor {counted[0]}")


SCENARIOS = [("setup_answers", setup_answers), ("happy_path", happy_path),
             ("heart_rate", heart_rate),
             ("device_filter", device_filter), ("unplug", unplug),
             ("kernel_driver", kernel_driver), ("power_cycle", power_cycle),
             ("bluetoothd_restart", bluetoothd_restart),
             ("controllers_restart", controllers_restart)]
# Run only when named in --only.
ON_REQUEST = [("syscalls", syscalls)]


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--bridge", required=True)
    ap.add_argument("--stick", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--source-dir", default=os.path.dirname(os.path.dirname(HERE)))
    ap.add_argument("--network-key", default="B9A521FBBD72C345")
    ap.add_argument("--only", default="")
    ap.add_argument("--demo", type=float, default=0)
    ap.add_argument("--color", action="store_true", help="demo: colour the output")
    ap.add_argument("--raw", action="store_true", help="demo: show the stick's bytes too")
    ARGS = ap.parse_args()
    os.makedirs(ARGS.results, exist_ok=True)
    summary = {"guest_command_start_uptime_s": float(read("/proc/uptime").split()[0]),
               "scenarios": {}}
    if ARGS.demo:
        sc = Scenario("demo")
        try:
            demo(sc, ARGS.demo)
        except Exception:
            sc.check("demo ran", False, traceback.format_exc())
        return 0 if sc.finish() else 1
    pid = pids_of("bluetoothd")
    if pid:
        BLUETOOTHD[:] = read(f"/proc/{pid[0]}/cmdline").split("\0")[:-1]
    only = [s for s in ARGS.only.split(",") if s]
    for name, fn in SCENARIOS + ON_REQUEST:
        if (only and name not in only) or (not only and (name, fn) in ON_REQUEST):
            continue
        print(f"scenario {name}: start", flush=True)
        sc = Scenario(name)
        try:
            fn(sc)
        except Exception:
            sc.check("scenario ran to its end", False, traceback.format_exc())
        ok = sc.finish()
        summary["scenarios"][name] = {"status": "passed" if ok else "failed", **sc.metrics}
    with open(os.path.join(ARGS.results, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
