#!/usr/bin/python3
"""Service scenarios of the installed package, run by svc-scenarios.service in
the systemd guest. The kernel command line says which boot this is:
svc.phase=install (install, plug, bluetoothd restarted, killed, stopped and
started, the bridge started before it, unplug and re-plug, then the stick
is left plugged for the next boot) or
svc.phase=coldboot (the same disk booted again: the bridge comes up alone;
the live sandbox figure). Powers the guest off at the end.

Usage: scenarios.py SHARE
Writes SHARE/<scenario>.json (checks, metrics) and SHARE/<scenario>/ (logs).
"""
import glob
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import time
import traceback

SHARE = sys.argv[1]
CONFIG = json.load(open(os.path.join(SHARE, "config.json")))
# The central's event reader lives beside it, shared with the end-to-end guest.
sys.path.insert(0, os.path.dirname(CONFIG["central"]))
from central_events import read_events  # noqa: E402
# The instance the udev rule starts for the emulated stick (an ANTUSB2).
UNIT = "kolvarin@1008.service"
ALL_UNITS = "kolvarin@*"
STICK_UNIT = "sys-subsystem-usb-devices-antstick1008.device"
CAP_NET_ADMIN = 1 << 12


class Expired(Exception):
    pass


def mono():
    return time.monotonic()


def wait_for(pred, timeout, what):
    """Polls pred every 50 ms until it returns a true value; raises Expired
    once `timeout` seconds have passed."""
    end = mono() + timeout
    while True:
        v = pred()
        if v:
            return v
        if mono() > end:
            raise Expired(f"waited {timeout:.0f} s for {what}")
        time.sleep(0.05)


def run(*argv, timeout=120):
    p = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    return p.returncode, (p.stdout + p.stderr).strip()


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def show(unit, *props):
    out = subprocess.run(["systemctl", "show", unit, "-p", ",".join(props)],
                         capture_output=True, text=True).stdout
    return dict(l.split("=", 1) for l in out.splitlines() if "=" in l)


def prop(unit, name):
    return show(unit, name).get(name, "")


def since_s(usec_prop, t):
    """Seconds from monotonic time t to a unit's *TimestampMonotonic."""
    v = int(prop(UNIT, usec_prop) or 0)
    return round(v / 1e6 - t, 2) if v else None


def journal_timed(unit, since_mono):
    """(monotonic time, line) of the unit's journal lines written after
    monotonic time since_mono; unit may be a pattern (kolvarin@*)."""
    out = subprocess.run(["journalctl", "-b", "-u", unit, "-o", "short-monotonic",
                          "--no-pager", "-q"], capture_output=True, text=True).stdout
    lines = []
    for l in out.splitlines():
        m = re.match(r"^\[\s*(\d+\.\d+)\]\s+\S+\s+(.*)$", l)
        if m and float(m.group(1)) >= since_mono:
            lines.append((float(m.group(1)), m.group(2)))
    return lines


def journal(unit, since_mono):
    """The unit's journal lines written after monotonic time since_mono."""
    return [l for _, l in journal_timed(unit, since_mono)]


def logged_at(unit, since_mono, text):
    """Seconds from since_mono to the unit's first journal line holding text, or None."""
    for at, l in journal_timed(unit, since_mono):
        if text in l:
            return round(at - since_mono, 2)
    return None


def quiet_window(seconds, unit=UNIT):
    """Whatever the kolvarin instance (or the units unit names) logs during the
    next `seconds`; following the journal with a deadline, so a restart loop
    shows up as lines."""
    p = subprocess.run(["timeout", str(seconds), "journalctl", "-f", "-n0", "-q", "-o", "cat",
                        "-u", unit], capture_output=True, text=True)
    return [l for l in p.stdout.splitlines() if l.strip()]


class Central:
    """The BLE central (a phone app stand-in) on hci1."""

    def __init__(self, workdir):
        self.path = os.path.join(workdir, "central-%d.jsonl" % int(mono() * 1000))
        self.err = open(self.path + ".err", "w")
        self.p = subprocess.Popen(["/usr/bin/python3", CONFIG["central"], "--events", self.path,
                                   "--quiet", "--timeout", "900"], stdout=self.err,
                                  stderr=self.err, stdin=subprocess.DEVNULL)

    def events(self, ev=None):
        return read_events(self.path, ev)

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


class Scenario:
    def __init__(self, name):
        self.name = name
        self.dir = os.path.join(SHARE, name)
        os.makedirs(self.dir, exist_ok=True)
        self.checks = []
        self.metrics = {}
        self.t0 = mono()
        print(f"== scenario {name}", flush=True)

    def check(self, name, ok, detail=""):
        self.checks.append({"name": name, "ok": bool(ok), "detail": str(detail)})
        print(f"  {'ok  ' if ok else 'FAIL'} {self.name}: {name}{': ' if detail else ''}{detail}",
              flush=True)
        return bool(ok)

    def expect(self, name, pred, timeout, detail=""):
        """Waits for pred and records a check; the seconds it took, or None."""
        t = mono()
        try:
            wait_for(pred, timeout, name)
        except Expired as e:
            self.check(name, False, str(e))
            return None
        took = round(mono() - t, 2)
        self.check(name, True, detail() if callable(detail) else detail)
        return took

    def finish(self):
        with open(os.path.join(self.dir, "journal.txt"), "w") as f:
            subprocess.run(["journalctl", "-b", "--no-pager", "-o", "short-monotonic"], stdout=f,
                           stderr=subprocess.DEVNULL)
        self.metrics["scenario_s"] = round(mono() - self.t0, 2)
        ok = bool(self.checks) and all(c["ok"] for c in self.checks)
        res = {"name": self.name, "status": "passed" if ok else "failed",
               "checks": self.checks, "metrics": self.metrics}
        with open(os.path.join(SHARE, self.name + ".json"), "w") as f:
            json.dump(res, f, indent=1)
        print(f"scenario {self.name}: {res['status']} ({len(self.checks)} checks, "
              f"{self.metrics['scenario_s']} s)", flush=True)


def active():
    return prop(UNIT, "ActiveState") == "active"


def main_pid(unit=UNIT):
    return int(prop(unit, "MainPID") or 0)


def restarts(unit=UNIT):
    return int(prop(unit, "NRestarts") or 0)


def kolvarin_units():
    """Every kolvarin unit systemd has loaded, with its state."""
    return run("systemctl", "list-units", "--all", "--plain", "--no-legend", "kolvarin@*")[1]


def bluetoothd_back(pid0):
    """bluetooth.service runs a bluetoothd other than pid0."""
    return prop("bluetooth.service", "ActiveState") == "active" and \
        main_pid("bluetooth.service") not in (0, pid0)


def stick_present():
    return prop(STICK_UNIT, "ActiveState") == "active"


def stick_log():
    return read(os.path.join(SHARE, "stick-%s.log" % read(
        "/proc/sys/kernel/random/boot_id").strip()))


def plug():
    """Plugs the emulated stick in; the moment it attached to the USB bus
    (the emulator's log, CLOCK_MONOTONIC). The gadget side is loaded first:
    it stands for the machine's USB port."""
    run("modprobe", "dummy_hcd", "is_high_speed=0")
    run("modprobe", "gadgetfs")
    seen = len(stick_log())
    t = mono()
    run("systemctl", "start", "svc-stick.service")
    try:
        line = wait_for(lambda: re.search(r"^(\d+\.\d+) attached", stick_log()[seen:], re.M),
                        30, "the stick attached")
        return float(line.group(1))
    except Expired:
        return t


def unplug():
    t = mono()
    run("systemctl", "stop", "svc-stick.service")
    return t


def first_notification_after(central, t, sc, what, timeout=90):
    took = sc.expect(what, lambda: [e for e in central.events("notify") if e["t"] >= t], timeout)
    if took is None:
        return None
    return round(min(e["t"] for e in central.events("notify") if e["t"] >= t) - t, 2)


def adapter_on_bus(name):
    """bluetoothd runs and has the adapter: a central can start on it."""
    return run("busctl", "--system", "get-property", "org.bluez", "/org/bluez/" + name,
               "org.bluez.Adapter1", "Address", timeout=10)[0] == 0


def start_central(sc):
    # bluetoothd may just have (re)started: the central needs its adapter.
    sc.expect("bluetoothd has hci1 for the central", lambda: adapter_on_bus("hci1"), 60)
    c = Central(sc.dir)
    sc.expect("central scans on hci1", lambda: c.events("discovering"), 60)
    return c


def stick_interface():
    for d in glob.glob("/sys/bus/usb/devices/*"):
        if read(d + "/idVendor").strip() == "0fcf" and read(d + "/idProduct").strip() == "1008":
            return f"{d}/{os.path.basename(d)}:1.0"
    return None


def proc_status(pid):
    st = {}
    for l in read(f"/proc/{pid}/status").splitlines():
        k, _, v = l.partition(":")
        st[k] = v.strip()
    return st


# -------------------------------------------------------------- scenarios --

def install_no_stick(sc):
    debs = sorted(glob.glob(os.path.join(CONFIG["deb_dir"], "kolvarin_*.deb")))
    if not sc.check("package built", debs, ", ".join(os.path.basename(d) for d in debs)):
        return
    deb_dir, deb = os.path.split(debs[-1])
    t = mono()
    p = subprocess.run(["apt-get", "install", "-y", "./" + deb], cwd=deb_dir,
                       capture_output=True, text=True, timeout=600,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    sc.metrics["apt_install_s"] = round(mono() - t, 2)
    with open(os.path.join(sc.dir, "apt.log"), "w") as f:
        f.write(p.stdout + p.stderr)
    if not sc.check("apt-get install ./" + deb, p.returncode == 0,
                    "" if p.returncode == 0 else (p.stdout + p.stderr)[-600:]):
        return
    try:
        u = pwd.getpwnam("kolvarin")
        groups = run("id", "-nG", "kolvarin")[1].split()
        sc.check("user kolvarin created, in group bluetooth", "bluetooth" in groups,
                 f"uid {u.pw_uid}, groups {' '.join(groups)}")
    except KeyError:
        sc.check("user kolvarin created, in group bluetooth", False, "no user kolvarin")
    # Started by the udev rule alone: nothing to enable.
    rc, out = run("systemctl", "is-enabled", "kolvarin@.service")
    sc.check("kolvarin@.service installed, started by the plug alone", out == "static", out)
    after = mono()
    lines = quiet_window(20, ALL_UNITS)
    sc.check("no stick: nothing logged for 20 s", not lines, "; ".join(lines[:5]))
    st = show(UNIT, "ActiveState", "NRestarts", "ExecMainStartTimestampMonotonic")
    sc.check("no stick: " + UNIT + " never started", st.get("ActiveState") == "inactive" and
             st.get("ExecMainStartTimestampMonotonic") in ("0", ""), st)
    t = mono()
    rc, out = run("systemctl", "restart", "bluetooth.service")
    sc.metrics["bluetooth_restart_s"] = round(mono() - t, 2)
    sc.check("bluetoothd restarted with no stick", rc == 0, out)
    lines = quiet_window(10, ALL_UNITS)
    sc.check("no stick: a bluetoothd restart starts no bridge", not lines and not active() and
             prop(UNIT, "ExecMainStartTimestampMonotonic") in ("0", ""), "; ".join(lines[:5]))
    # bluetoothd killed: it comes back by itself (the package's drop-in), and
    # still no bridge starts; nor after a stop and a start of bluetooth.
    bpid, bnr = main_pid("bluetooth.service"), restarts("bluetooth.service")
    if sc.check("no stick: bluetoothd runs", bpid > 0, f"pid {bpid}"):
        t = mono()
        os.kill(bpid, signal.SIGKILL)
        sc.metrics["no_stick_kill_to_bluetoothd_back_s"] = sc.expect(
            "no stick: a killed bluetoothd is restarted by systemd",
            lambda: bluetoothd_back(bpid), 60)
        sc.check("no stick: bluetooth.service counts one restart",
                 restarts("bluetooth.service") == bnr + 1,
                 f"NRestarts {bnr} -> {restarts('bluetooth.service')}")
    for verb in ("stop", "start"):
        rc, out = run("systemctl", verb, "bluetooth.service")
        sc.check(f"no stick: systemctl {verb} bluetooth", rc == 0, out)
    lines = quiet_window(10, ALL_UNITS)
    sc.check("no stick: after bluetoothd was killed, stopped and started, nothing logged for 10 s",
             not lines, "; ".join(lines[:5]))
    lines = journal(ALL_UNITS, after)
    sc.metrics["journal_lines_without_stick"] = len(lines)
    sc.check("no stick: no journal line of any kolvarin unit since the install", not lines,
             "; ".join(lines[:5]))
    running = [l for l in kolvarin_units().splitlines() if " inactive " not in f" {l} "]
    sc.check("no stick: no kolvarin instance running or failed", not running, "; ".join(running))
    sc.check("no stick: " + UNIT + " never started", restarts() == 0 and
             prop(UNIT, "ExecMainStartTimestampMonotonic") in ("0", ""),
             show(UNIT, "ActiveState", "NRestarts", "ExecMainStartTimestampMonotonic"))
    rc, out = run("systemctl", "list-units", "--failed", "--plain", "--no-legend")
    sc.check("no failed units", not out, out)


# From the plug to the start of the instance. The emulated ARM guests allow
# more (config.json): under TCG their udev loads the kernel's serial modules
# for a stick's first plug alone in over a second.
START_LIMIT_S = CONFIG.get("start_limit_s", 3.0)


def plug_scenario(sc, state):
    central = start_central(sc)
    state["central"] = central
    t = plug()
    sc.expect(UNIT + " started by the plug", lambda: main_pid() > 0, 30)
    start = since_s("ExecMainStartTimestampMonotonic", t)
    sc.metrics["plug_to_started_s"] = start
    sc.check(f"started within {START_LIMIT_S:g} s of the plug",
             start is not None and start <= START_LIMIT_S, f"{start} s")
    sc.expect(UNIT + " active", active, 30)
    sc.metrics["plug_to_active_s"] = since_s("ActiveEnterTimestampMonotonic", t)
    pid = main_pid()
    st = proc_status(pid)
    uid = str(pwd.getpwnam("kolvarin").pw_uid) if "kolvarin" in run("getent", "passwd")[1] else "?"
    sc.check("runs as user kolvarin", st.get("Uid", "").split() == [uid] * 4, st.get("Uid"))
    # CAP_NET_ADMIN is given for the adapter reset at start and given up
    # after it, by every thread; the bound alone grants nothing.
    for task in sorted(os.listdir(f"/proc/{pid}/task")):
        tst = proc_status(f"{pid}/task/{task}")
        caps = {k: int(tst.get(k, "0"), 16)
                for k in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")}
        sc.check(f"thread {tst.get('Name', task)}: no capability left "
                 "(none inheritable, permitted, effective or ambient; bound CAP_NET_ADMIN)",
                 all(caps[k] == 0 for k in ("CapInh", "CapPrm", "CapEff", "CapAmb")) and
                 caps["CapBnd"] == CAP_NET_ADMIN, {k: hex(v) for k, v in caps.items()})
    sc.check("no new privileges, seccomp filter", st.get("NoNewPrivs") == "1" and
             st.get("Seccomp") == "2", f"NoNewPrivs {st.get('NoNewPrivs')}, Seccomp {st.get('Seccomp')}")
    iface = stick_interface()
    drv = os.path.basename(os.path.realpath(iface + "/driver")) if iface and os.path.exists(
        iface + "/driver") else None
    dmesg = run("dmesg")[1]
    sc.metrics["usb_serial_simple_bound_first"] = "usb_serial_simple" in dmesg and \
        "converter now attached" in dmesg
    sc.check("kernel serial driver taken off the stick", drv != "usb_serial_simple",
             f"interface driver {drv}")
    first = first_notification_after(central, t, sc, "central receives notifications")
    sc.metrics["plug_to_first_notification_s"] = first
    state["plug_first"] = first


def bluetooth_restart(sc, state):
    state["central"].stop()
    pid0 = main_pid()
    t = mono()
    rc, out = run("systemctl", "restart", "bluetooth.service")
    sc.check("systemctl restart bluetooth", rc == 0, out)
    # The bridge is not stopped with bluetoothd: it waits and registers again.
    sc.check("the same bridge process stays", active() and main_pid() == pid0,
             f"{pid0} -> {main_pid()}, {prop(UNIT, 'ActiveState')}")
    central = start_central(sc)
    state["central"] = central
    first = first_notification_after(central, t, sc, "a new central receives notifications")
    sc.metrics["restart_to_first_notification_s"] = first


def serves_again(sc, t, what, limit):
    """A new central (the app; here it shares the restarted bluetoothd) gets
    values again: the seconds from t to its first notification, checked
    against limit, and to the bridge's "bt: BLE advertising..."."""
    central = start_central(sc)
    first = first_notification_after(central, t, sc, what, timeout=limit + 60)
    sc.check(f"values at the central within {limit} s", first is not None and first <= limit,
             f"{first} s")
    return central, first, logged_at(UNIT, t, "bt: BLE advertising...")


def bluetoothd_killed(sc, state):
    state["central"].stop()  # it goes with its bluetoothd
    pid0, nr0 = main_pid(), restarts()
    bpid, bnr = main_pid("bluetooth.service"), restarts("bluetooth.service")
    if not sc.check("bluetoothd runs", bpid > 0, f"pid {bpid}"):
        return
    t = mono()
    os.kill(bpid, signal.SIGKILL)
    # Nobody starts it: systemd does (the package's drop-in for bluetooth.service).
    sc.metrics["kill_to_bluetoothd_back_s"] = sc.expect(
        "bluetoothd restarted by systemd, no human action", lambda: bluetoothd_back(bpid), 60)
    sc.check("bluetooth.service counts one restart", restarts("bluetooth.service") == bnr + 1,
             f"NRestarts {bnr} -> {restarts('bluetooth.service')}")
    central, first, advertising = serves_again(sc, t, "a central receives values again", 60)
    state["central"] = central
    sc.metrics["kill_to_bridge_advertising_s"] = advertising
    sc.metrics["kill_to_first_notification_s"] = first
    lines = journal(UNIT, t)
    sc.metrics["bridge_log_after_kill"] = [l for l in lines if "bt: " in l and
                                          "bt: watts" not in l][:10]
    sc.check("the bridge waited for it and registered again",
             any("bt: bluetoothd went away, waiting for it" in l for l in lines) and
             advertising is not None, "; ".join(sc.metrics["bridge_log_after_kill"]))
    sc.check("same bridge process (MainPID), no restart of its own",
             main_pid() == pid0 and restarts() == nr0, f"{pid0} -> {main_pid()}")


def bluetooth_stop_start(sc, state):
    state["central"].stop()
    pid0, nr0 = main_pid(), restarts()
    t = mono()
    rc, out = run("systemctl", "stop", "bluetooth.service")
    sc.check("systemctl stop bluetooth", rc == 0, out)
    sc.expect("the bridge waits for it: \"bt: bluetoothd went away, waiting for it\"",
              lambda: logged_at(UNIT, t, "bt: bluetoothd went away, waiting for it") is not None,
              30)
    sc.expect("its status says so", lambda: "waiting for bluetoothd" in prop(UNIT, "StatusText"),
              10, lambda: prop(UNIT, "StatusText"))
    sc.check("the bridge is not stopped with bluetooth", active() and main_pid() == pid0,
             f"{prop(UNIT, 'ActiveState')}, pid {pid0} -> {main_pid()}")
    t2 = mono()
    rc, out = run("systemctl", "start", "bluetooth.service")
    sc.metrics["bluetooth_start_s"] = round(mono() - t2, 2)
    sc.check("systemctl start bluetooth", rc == 0, out)
    central, first, advertising = serves_again(sc, t2, "a central receives values again", 30)
    state["central"] = central
    sc.metrics["start_to_bridge_advertising_s"] = advertising
    sc.metrics["start_to_first_notification_s"] = first
    sc.check("same bridge process (MainPID), no restart of its own",
             main_pid() == pid0 and restarts() == nr0, f"{pid0} -> {main_pid()}")


# Longer than the unit's watchdog (30 s): a bridge that waits is not ended by it.
WAIT_HELD_S = 35


def bridge_before_bluetoothd(sc, state):
    state["central"].stop()
    rc, out = run("systemctl", "stop", "bluetooth.service")
    sc.check("systemctl stop bluetooth", rc == 0, out)
    # Masked, the instance's Wants= cannot start it along: the bridge starts first.
    rc, out = run("systemctl", "mask", "--runtime", "bluetooth.service")
    sc.check("bluetooth.service masked for now", rc == 0, out)
    nr0, pid = restarts(), 0
    try:
        t = mono()
        rc, out = run("systemctl", "restart", UNIT)
        ready = mono()
        sc.metrics["restart_to_active_s"] = since_s("ActiveEnterTimestampMonotonic", t)
        sc.check(f"systemctl restart {UNIT} with no bluetoothd: active (ready, waiting)",
                 rc == 0 and active(), f"{out} {prop(UNIT, 'ActiveState')}")
        pid = main_pid()
        sc.expect("it logs \"bt: waiting for bluetoothd\"",
                  lambda: logged_at(UNIT, t, "bt: waiting for bluetoothd") is not None, 30)
        sc.expect("its status says so",
                  lambda: "waiting for bluetoothd" in prop(UNIT, "StatusText"), 10,
                  lambda: prop(UNIT, "StatusText"))
        time.sleep(WAIT_HELD_S)
        lines = journal(UNIT, ready)
        fatal = [l for l in lines if "watchdog" in l.lower() or "Failed with result" in l or
                 "could not activate" in l]
        sc.check(f"still the same process after {WAIT_HELD_S} s, no stop, no watchdog",
                 active() and main_pid() == pid and restarts() == nr0 and not fatal,
                 f"pid {pid} -> {main_pid()}, restarts {restarts() - nr0}; " + "; ".join(fatal))
        sc.metrics["bridge_log_while_waiting"] = [l for l in journal(UNIT, t) if "bt: " in l][:10]
    finally:
        rc, out = run("systemctl", "unmask", "--runtime", "bluetooth.service")
        sc.check("bluetooth.service unmasked", rc == 0, out)
    t2 = mono()
    rc, out = run("systemctl", "start", "bluetooth.service")
    sc.check("systemctl start bluetooth", rc == 0, out)
    central, first, advertising = serves_again(sc, t2, "a central receives values", 30)
    state["central"] = central
    sc.metrics["bluetooth_start_to_bridge_advertising_s"] = advertising
    sc.metrics["bluetooth_start_to_first_notification_s"] = first
    sc.check("served by the process that waited", main_pid() == pid and restarts() == nr0,
             f"{pid} -> {main_pid()}")


def unplug_replug(sc, state):
    central = state["central"]
    pid0 = main_pid()
    nr0 = int(prop(UNIT, "NRestarts") or 0)
    t = unplug()
    took = sc.expect(UNIT + " stops with the stick", lambda: not active() and
                     main_pid() != pid0, 30)
    sc.metrics["unplug_to_stopped_s"] = round(mono() - t, 2) if took is not None else None
    st = show(UNIT, "ActiveState", "Result", "ExecMainStatus")
    sc.metrics["state_after_unplug"] = (f"{st.get('ActiveState')} ({st.get('Result')}, "
                                        f"status {st.get('ExecMainStatus')})")
    lines = journal(UNIT, t)
    sc.metrics["bridge_log_at_unplug"] = lines[:20]
    # The bridge sees the stick go first as a rule (its fatal stop, status 2);
    # when systemd's stop for the device unit comes first it ends on SIGTERM.
    fatal = [l for l in lines if "lost the stick" in l]
    stopped = [l for l in lines if ": Stopped " in l]
    sc.metrics["fatal_stop_logged"] = bool(fatal)
    sc.check("the fatal stop or systemd's stop is logged", fatal or stopped,
             "; ".join(fatal + stopped))
    after = mono()
    lines = quiet_window(15)
    nr = int(prop(UNIT, "NRestarts") or 0)
    sc.check("no stick: no restart loop for 15 s", not lines and not active() and nr == nr0,
             f"restarts {nr - nr0}; " + "; ".join(lines[:5]))
    central.stop()
    central = start_central(sc)
    state["central"] = central
    t = plug()
    sc.expect(UNIT + " started by the re-plug", lambda: main_pid() > 0, 30)
    start = since_s("ExecMainStartTimestampMonotonic", t)
    sc.metrics["replug_to_started_s"] = start
    sc.check(f"started within {START_LIMIT_S:g} s of the re-plug",
             start is not None and start <= START_LIMIT_S, f"{start} s")
    sc.metrics["replug_to_first_notification_s"] = first_notification_after(
        central, t, sc, "serving again: the central receives notifications")


# A trainer, a neighbour's power meter and a heart-rate strap on air.
BUSY_AIR = """period 250
sensor trainer 12345 ttype 0x05
sensor neighbour 54321 ttype 0x05 offset 60
sensor hrm 0x0BEEF type 120 offset 1000
ride 1000000 200 90
"""
# The emulated ARM guests ride shorter (config.json), for the time CI has.
QUIET_RIDE_S = CONFIG.get("quiet_ride_s", 600)
QUIET_MOST_LINES = 20
DEBUG_WINDOW_S = 15


def bridge_journal(since_mono, *args):
    """The bridge's journal lines (any kolvarin unit, the template's instances too) since
    monotonic time since_mono, without systemd's time."""
    out = subprocess.run(["journalctl", "-b", "-u", "kolvarin*", "-o", "short-monotonic",
                          "--no-pager", "-q", *args], capture_output=True, text=True).stdout
    lines = []
    for l in out.splitlines():
        m = re.match(r"^\[\s*(\d+\.\d+)\]\s+\S+\s+\S+:\s(.*)$", l)
        if m and float(m.group(1)) >= since_mono:
            lines.append(m.group(2))
    return lines


def frames_since(t):
    return sum(1 for m in re.finditer(r"^(\d+\.\d+) tx frame sensor=", stick_log(), re.M)
               if float(m.group(1)) >= t)


def quiet_journal(sc, state):
    """Three sensors at 4 Hz for 10 minutes with the package as installed: the journal gets
    the start and the app, no line per page; KOLVARIN_LOG_LEVEL=debug in the defaults file
    brings the page lines back, as debug."""
    state["central"].stop()
    script = os.path.join(SHARE, "stick.script")
    original = read(script)
    defaults = "/etc/default/kolvarin"
    original_defaults = read(defaults)
    try:
        unplug()
        sc.expect("stopped with the stick", lambda: not active(), 30)
        with open(script, "w") as f:
            f.write(BUSY_AIR)
        central = start_central(sc)
        state["central"] = central
        t = plug()
        sc.expect("started by the plug", active, 60)
        first_notification_after(central, t, sc, "the central receives notifications")
        end = t + QUIET_RIDE_S
        time.sleep(max(0.0, end - mono()))
        lines = bridge_journal(t)
        frames = frames_since(t)
        sc.metrics["ride_s"] = QUIET_RIDE_S
        sc.metrics["frames_on_air"] = frames
        sc.metrics["journal_lines"] = len(lines)
        sc.metrics["journal_lines_per_minute"] = round(len(lines) * 60 / QUIET_RIDE_S, 1)
        sc.metrics["journal_text"] = lines[:40]
        sc.check("pages on air: three sensors at about 4 Hz", frames >= 3 * 2 * QUIET_RIDE_S,
                 f"{frames} frames")
        sc.check(f"at most {QUIET_MOST_LINES} journal lines in {QUIET_RIDE_S} s",
                 len(lines) <= QUIET_MOST_LINES, f"{len(lines)}: " + "; ".join(lines[:25]))
        sc.check("no line per page", not [l for l in lines if "power:" in l or "watts:" in l or
                                          "ignored device" in l], "; ".join(lines[:5]))
        stamped = [l for l in lines if re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ", l)]
        sc.check("no timestamp of the bridge's own in the journal", not stamped,
                 "; ".join(stamped[:3]))
        info = bridge_journal(t, "-p", "info..info")
        warned = bridge_journal(t, "-p", "warning")
        sc.metrics["journal_warnings"] = warned[:10]
        sc.check("the banner and advertising are info",
                 any(l.startswith("Kolvarin ") for l in info) and "bt: BLE advertising..." in info,
                 "; ".join(info[:8]))
        sc.check("no priority prefix left in the text", not [l for l in lines
                                                             if re.match(r"<\d>", l)])

        # As the README and the man page tell a user to get the page lines.
        with open(defaults, "a") as f:
            f.write("KOLVARIN_LOG_LEVEL=debug\n")
        pid0 = main_pid()
        t2 = mono()
        rc, out = run("systemctl", "restart", UNIT)
        sc.check("restarted with KOLVARIN_LOG_LEVEL=debug in " + defaults, rc == 0, out)
        sc.expect("active again", lambda: active() and main_pid() not in (0, pid0), 60)
        def power():
            return [l for l in bridge_journal(t2, "-p", "debug..debug")
                    if re.match(r"ant: \d+: power: \d+W", l)]
        took = sc.expect("power lines in the journal, as debug", power, DEBUG_WINDOW_S)
        sc.metrics["debug_first_power_line_s"] = took
        sc.metrics["debug_text"] = power()[:4]
    finally:
        # The next boot rides the stick of the other scenarios, with the defaults as installed.
        with open(script, "w") as f:
            f.write(original)
        with open(defaults, "w") as f:
            f.write(original_defaults)


RESTARTS = 20
BLUETOOTH_RESTARTS = 5


def restarts_on_busy_air(sc, state):
    """Restarts with three sensors on air at 4 Hz: broadcasts reach the stick's set-up while it
    waits for its answers, and each restart is active at the first try, without a retry of
    systemd's; a restart of bluetooth leaves the same process serving."""
    state["central"].stop()
    script = os.path.join(SHARE, "stick.script")
    original = read(script)
    try:
        unplug()
        sc.expect("stopped with the stick", lambda: not active(), 30)
        with open(script, "w") as f:
            f.write(BUSY_AIR)
        t = plug()
        sc.expect("started by the plug", active, 60)
        nr0 = int(prop(UNIT, "NRestarts") or 0)
        failed, took = [], []
        for i in range(RESTARTS):
            pid0 = main_pid()
            t0 = mono()
            rc, out = run("systemctl", "restart", UNIT)
            took.append(round(mono() - t0, 2))
            if rc != 0 or not active() or main_pid() in (0, pid0):
                failed.append(f"restart {i + 1}: rc {rc}, {prop(UNIT, 'ActiveState')}: {out[-200:]}")
        retries = int(prop(UNIT, "NRestarts") or 0) - nr0
        sc.metrics["restarts"] = RESTARTS
        sc.metrics["restart_s_median"] = sorted(took)[len(took) // 2]
        sc.metrics["restart_s_max"] = max(took)
        sc.check(f"{RESTARTS} restarts in a row, each active at the first try",
                 not failed and retries == 0, f"retries {retries}; " + "; ".join(failed[:3]))
        unanswered = [l for l in journal(UNIT, t) if "expected 40" in l or "no answer" in l]
        sc.check("no set-up failed on a broadcast", not unanswered, "; ".join(unanswered[:3]))

        pid0 = main_pid()
        failed = []
        for i in range(BLUETOOTH_RESTARTS):
            t0 = mono()
            rc, out = run("systemctl", "restart", "bluetooth.service")
            try:
                wait_for(lambda: [l for l in journal(UNIT, t0) if l.endswith(": bt: BLE advertising...")], 30,
                         "advertising again")
            except Expired as e:
                failed.append(f"bluetooth restart {i + 1}: rc {rc}: {e}")
        sc.check(f"{BLUETOOTH_RESTARTS} restarts of bluetooth: advertising again each time, "
                 "the same process", not failed and main_pid() == pid0,
                 f"{pid0} -> {main_pid()}; " + "; ".join(failed[:3]))
        central = start_central(sc)
        state["central"] = central
        sc.metrics["first_notification_s_after_central"] = first_notification_after(
            central, mono(), sc, "a central receives notifications after the restarts")
    finally:
        with open(script, "w") as f:
            f.write(original)


OTHER_UNIT = "kolvarin@1009.service"


def other_stick_model(sc, state):
    """An ANTUSB-m (0fcf:1009), as lsusb shows it: its plug starts its own instance, which opens
    it with no setting."""
    state["central"].stop()
    args = os.path.join(SHARE, "stick.args")
    try:
        unplug()
        sc.expect("the ANTUSB2's instance stopped with it", lambda: not active(), 30)
        with open(args, "w") as f:
            f.write("--pid 1009\n")
        central = start_central(sc)
        state["central"] = central
        t = plug()
        took = sc.expect(OTHER_UNIT + " active, with no setting",
                         lambda: prop(OTHER_UNIT, "ActiveState") == "active", 60)
        sc.metrics["plug_to_active_s"] = round(took, 2) if took is not None else None
        sc.check(UNIT + " not started for it", not active(), prop(UNIT, "ActiveState"))
        sc.metrics["first_notification_s"] = first_notification_after(
            central, t, sc, "the central receives notifications")
        opened = [l.split(": ", 1)[-1] for l in journal(OTHER_UNIT, t) if ": usb: product:" in l]
        sc.check("it opened 0fcf:1009", opened == ["usb: product: 0x1009/4105"], opened)
        unplug()
        sc.expect(OTHER_UNIT + " stops with the stick",
                  lambda: prop(OTHER_UNIT, "ActiveState") != "active", 30)
    finally:
        if os.path.exists(args):
            os.unlink(args)


def cold_boot(sc, state):
    p = subprocess.run(["systemctl", "is-system-running", "--wait"], capture_output=True,
                       text=True, timeout=300)
    sc.check("boot finished: running", p.stdout.strip() == "running", p.stdout.strip())
    rc, out = run("systemctl", "list-units", "--failed", "--plain", "--no-legend")
    sc.check("no failed units", not out, out)
    sc.metrics["systemd_analyze"] = run("systemd-analyze", "time")[1].splitlines()[0]
    sc.check("stick present at boot", stick_present(), prop(STICK_UNIT, "ActiveState"))
    sc.expect(UNIT + " came up alone", active, 60)
    start = int(prop(UNIT, "ExecMainStartTimestampMonotonic") or 0)
    sc.metrics["boot_to_bridge_started_s"] = round(start / 1e6, 2)
    starts = [l for l in journal(UNIT, 0) if "Started" in l or "Starting" in l]
    nr = int(prop(UNIT, "NRestarts") or 0)
    sc.check("started once, no retries", nr == 0 and len([l for l in starts if "Started" in l]) == 1,
             f"restarts {nr}; " + "; ".join(starts))
    central = start_central(sc)
    state["central"] = central
    t = mono()
    sc.metrics["first_notification_s_after_central"] = first_notification_after(
        central, t, sc, "the central receives notifications")


def security(sc, state):
    rc, out = run("systemd-analyze", "security", "--no-pager", UNIT)
    with open(os.path.join(sc.dir, "security.txt"), "w") as f:
        f.write(out)
    m = re.search(r"Overall exposure level for \S+: ([0-9.]+)", out)
    exposure = float(m.group(1)) if m else None
    sc.metrics["exposure"] = exposure
    sc.check("systemd-analyze security " + UNIT + ": exposure at most 2.0",
             exposure is not None and exposure <= 2.0, f"{exposure}" if m else out[-300:])


def main():
    phase = re.search(r"svc\.phase=(\S+)", read("/proc/cmdline")).group(1)
    print(f"scenarios: phase {phase}", flush=True)
    p = subprocess.run(["systemctl", "is-system-running", "--wait"], capture_output=True,
                       text=True, timeout=300)
    print(f"scenarios: system {p.stdout.strip()} at {read('/proc/uptime').split()[0]} s",
          flush=True)
    state = {}
    if phase == "install":
        plan = [("install_no_stick", install_no_stick), ("plug", plug_scenario),
                ("bluetooth_restart", bluetooth_restart), ("bluetoothd_killed", bluetoothd_killed),
                ("bluetooth_stop_start", bluetooth_stop_start),
                ("bridge_before_bluetoothd", bridge_before_bluetoothd),
                ("unplug_replug", unplug_replug), ("other_stick_model", other_stick_model),
                ("restarts_on_busy_air", restarts_on_busy_air), ("quiet_journal", quiet_journal)]
    else:
        plan = [("cold_boot", cold_boot), ("security", security)]
    try:
        for name, fn in plan:
            sc = Scenario(name)
            try:
                if name == "install_no_stick":
                    fn(sc)
                else:
                    fn(sc, state)
            except Exception:
                sc.check("ran to the end", False, traceback.format_exc()[-800:])
            sc.finish()
        if phase == "install":
            # The next boot is a cold boot with the stick plugged in.
            run("systemctl", "enable", "svc-stick.service")
    finally:
        if "central" in state:
            state["central"].stop()
        subprocess.run(["sync"])
        subprocess.run(["systemctl", "poweroff", "--no-block"])


main()
