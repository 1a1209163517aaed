#!/usr/bin/python3
"""Host side of the happy path: what decoders that nobody on this project
wrote read from the bridge. Wireshark's dissectors (tshark) read the HCI
capture of the central's controller (hci1): the advertising data as the
central received it, the GATT database as it discovered it, every
notification field by field, and no frame may be malformed. The Cycling Power
parser of a real indoor-cycling app's device library (incyclist-devices, run
by Node) reads the notifications the central received, and what it shows is
held against the trainer's pages. The checks and figures join the scenario's
own (DIR/<scenario>.json), so check-result reports them with the others.

The heart-rate scenario gets the same judges for its second service:
tshark's Heart Rate dissector on its capture (the advertising with both
services and the new name, the Heart Rate service as discovered, every Heart
Rate Measurement field by field) and the app's heart-rate monitor parser on
the Heart Rate Measurements the central received.

Usage: decoders.py --results DIR [--app-parser NODE_MODULES] [--scenario NAME]
Without --scenario both are judged, each that ran. Leaves a tshark listing of
the advertising data and of one notification, and the app's readings, in
DIR/<scenario>/.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import traceback
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import scenarios  # noqa: E402  (the guest side: its log readers)

CENTRAL_ADAPTER = "1"  # hci1
HCI_OPCODES = {"2", "3", "4", "5"}  # command, event, ACL sent, ACL received
ACL_TX, ACL_RX = "4", "5"
EXPERT_WARN = 0x00600000  # Wireshark's severity of a warning (errors rank above)
ADV_CONNECTABLE, ADV_SCAN_RSP = 0x00, 0x04
# What an app's scan should see, by AD type: (what, expected values).
ADVERTISING = {
    0x01: ("Flags 0x06 (LE General Discoverable, BR/EDR not supported)", {0x06}),
    0x03: ("the complete 16-bit service list 0x1818 (Cycling Power)", {(0x1818,)}),
    0x09: ("the complete local name \"Kolvarincranklet\"", {"Kolvarincranklet"}),
    0x19: ("Appearance 0x0484 (cycling power sensor)", {0x0484}),
}
# The Cycling Power service's characteristics in the order registered:
# (UUID, properties, name).
CHARACTERISTICS = [(0x2A65, 0x02, "Cycling Power Feature (read)"),
                   (0x2A63, 0x10, "Cycling Power Measurement (notify)"),
                   (0x2A5D, 0x02, "Sensor Location (read)")]


class Recorded(scenarios.Central):
    """What a central of the guest recorded, read back on the host."""

    def __init__(self, path):
        self.path = path


class Judge:
    def __init__(self, results, name):
        self.path = os.path.join(results, name + ".json")
        self.dir = os.path.join(results, name)
        self.summary = os.path.join(results, "summary.json")
        with open(self.path) as f:
            self.res = json.load(f)

    def check(self, name, ok, detail=""):
        self.res["checks"].append({"name": name, "ok": bool(ok), "detail": str(detail)})
        print(f"  {'ok  ' if ok else 'FAIL'} {self.res['name']}: {name}"
              f"{': ' if detail else ''}{detail}", flush=True)
        return bool(ok)

    def save(self):
        ok = all(c["ok"] for c in self.res["checks"])
        self.res["status"] = "passed" if ok else "failed"
        with open(self.path, "w") as f:
            json.dump(self.res, f, indent=1)
        try:
            with open(self.summary) as f:
                summary = json.load(f)
            entry = summary["scenarios"].get(self.res["name"])
            if entry is not None:
                entry.update(self.res["metrics"], status=self.res["status"])
                with open(self.summary, "w") as f:
                    json.dump(summary, f, indent=1)
        except (OSError, ValueError, KeyError):
            pass
        print(f"scenario {self.res['name']}: {self.res['status']} with the decoders' checks "
              f"({len(self.res['checks'])} checks)", flush=True)


# ---------------------------------------------------------------- tshark --

def fields(elem, name):
    return [f for f in elem.iter("field") if f.get("name") == name]


def first(elem, name, attr="show"):
    f = next((f for f in elem.iter("field") if f.get("name") == name), None)
    return f.get(attr) if f is not None else None


def num(text):
    return int(text, 0) if text is not None else None


def pdml_frames(capture):
    """Every frame of the capture as tshark dissects it: (number, hci_mon
    adapter and opcode, its protocol elements by name, the whole packet)."""
    out = subprocess.run(["tshark", "-r", capture, "-T", "pdml"], capture_output=True,
                         check=True).stdout
    for packet in ET.fromstring(out).iter("packet"):
        protos = {}
        for p in packet.findall("proto"):
            protos.setdefault(p.get("name"), p)
        mon = protos.get("hci_mon")
        number = num(first(protos["frame"], "frame.number")) if "frame" in protos else None
        has_mon = mon is not None
        yield {"n": number, "adapter": first(mon, "hci_mon.adapter_id") if has_mon else None,
               "op": first(mon, "hci_mon.opcode") if has_mon else None,
               "protos": protos, "packet": packet}


def advertising_reports(frame):
    """(event type, address, [(AD type, value)]) of each LE Advertising
    Report in an HCI event."""
    evt = frame["protos"].get("bthci_evt")
    if evt is None or first(evt, "bthci_evt.le_meta_subevent") != "0x02":
        return []
    reports, kind, addr = [], None, None
    for f in evt:
        name = f.get("name")
        if name == "bthci_evt.le_advts_event_type":
            kind = num(f.get("show"))
        elif name == "bthci_evt.bd_addr":
            addr = f.get("show").lower()
        elif name == "btcommon.eir_ad.advertising_data":
            entries = []
            for e in f.findall("field"):
                t = num(first(e, "btcommon.eir_ad.entry.type"))
                if t == 0x01:
                    v = num("0x" + first(e, "btcommon.eir_ad.entry.flags.bredr_not_supported",
                                         "unmaskedvalue"))
                elif t in (0x02, 0x03):
                    v = tuple(num(u.get("show"))
                              for u in fields(e, "btcommon.eir_ad.entry.uuid_16"))
                elif t in (0x08, 0x09):
                    v = first(e, "btcommon.eir_ad.entry.device_name")
                elif t == 0x19:
                    v = num(first(e, "btcommon.eir_ad.entry.appearance"))
                else:
                    v = first(e, "btcommon.eir_ad.entry.data", "value")
                entries.append((t, v))
            reports.append((kind, addr, entries))
    return reports


def att_items(att, item):
    """The attribute data items of an ATT response, each as a dict of the
    fields directly in it (the first of each name)."""
    out = []
    for d in att.findall("field"):
        if d.get("name") == item:
            got = {}
            for f in d.findall("field"):
                got.setdefault(f.get("name"), []).append(f.get("show"))
            out.append(got)
    return out


# ATT opcodes of the requests a client sends and of the answers a server gives.
ATT_REQUESTS = "0x02, 0x04, 0x06, 0x08, 0x0a, 0x0c, 0x0e, 0x10, 0x12, 0x16, 0x18, 0x20, 0x52, 0xd2"
ATT_ANSWERS = "0x01, 0x03, 0x05, 0x07, 0x09, 0x0b, 0x0d, 0x0f, 0x11, 0x13, 0x17, 0x19, 0x1e, 0x21"


def central_side(capture, adapter, workdir):
    """A copy of the capture with the frames of the central's adapter only, less the
    transactions that the peripheral's bluetoothd starts as a GATT client of the central.
    tshark pairs an ATT answer with the link's latest request, whichever side sent it: when
    both sides discover at once, the central's answers are read as the peripheral's and stay
    undecoded. The copy's frames are numbered anew."""
    side = os.path.join(workdir, "central-side.btsnoop")
    keep = (f"hci_mon.adapter_id == {adapter} && !("
            f"(hci_mon.opcode == {ACL_RX} && btatt.opcode in {{{ATT_REQUESTS}}}) || "
            f"(hci_mon.opcode == {ACL_TX} && btatt.opcode in {{{ATT_ANSWERS}}}))")
    subprocess.run(["tshark", "-r", capture, "-Y", keep, "-w", side], capture_output=True,
                   check=True)
    return side


def read_capture(capture, adapter, peer, workdir):
    """What tshark made of the capture's HCI frames: their count and the malformed ones; and,
    from the central's side of it (central_side, whose path comes last), the peer's
    advertising reports and the ATT replies and notifications the central received."""
    hci, bad, adv, services, chars, descs, reads, notes, other = 0, [], [], [], [], [], {}, [], []
    for fr in pdml_frames(capture):
        if fr["op"] not in HCI_OPCODES:
            continue
        hci += 1
        severity = max((num(s.get("show")) for s in fields(fr["packet"], "_ws.expert.severity")),
                       default=0)
        if "_ws.malformed" in fr["protos"] or severity >= EXPERT_WARN:
            bad.append(f"frame {fr['n']}: " + "; ".join(
                m.get("show") for m in fields(fr["packet"], "_ws.expert.message")))
    side = central_side(capture, adapter, workdir)
    for fr in pdml_frames(side):  # the central's adapter only
        for kind, addr, entries in advertising_reports(fr):
            if addr == peer:
                adv.append((fr["n"], kind, entries))
        att = fr["protos"].get("btatt")
        if att is None or fr["op"] != ACL_RX:
            continue
        op = num(first(att, "btatt.opcode"))
        if op == 0x11:
            for d in att_items(att, "btatt.attribute_data"):
                services.append((num(d["btatt.handle"][0]), num(d["btatt.group_end_handle"][0]),
                                 num(d.get("btatt.uuid16", [None])[0])))
        elif op == 0x09:
            for d in att_items(att, "btatt.attribute_data"):
                if "btatt.characteristic_properties" in d:
                    chars.append({"handle": num(d["btatt.handle"][0]),
                                  "value": num(d["btatt.handle"][1]),
                                  "props": num(d["btatt.characteristic_properties"][0]),
                                  "uuid": num(d.get("btatt.uuid16", [None])[0])})
        elif op == 0x05:
            for d in att_items(att, "btatt.information_data"):
                descs.append((num(d["btatt.handle"][0]), num(d.get("btatt.uuid16", [None])[0])))
        elif op == 0x0B:
            reads[num(first(att, "btatt.handle"))] = att
        elif op == 0x1B:
            notes.append((fr["n"], att))
        elif op in (0x1D, 0x23):
            other.append(f"frame {fr['n']}: opcode 0x{op:02x}")
    return hci, bad, adv, services, chars, descs, reads, notes, other, side


def tshark_checks(j, capture, central, frames):
    if not shutil.which("tshark"):
        j.check("tshark decodes the capture", False,
                "tshark is not installed (scripts/install-deps)")
        return
    if not os.path.exists(capture):
        j.check("tshark decodes the capture", False, f"no capture {capture}")
        return
    version = subprocess.run(["tshark", "--version"], capture_output=True, text=True).stdout
    j.res["metrics"]["tshark_version"] = version.splitlines()[0] if version else ""
    connected = central.events("connected")
    peer = connected[-1]["path"].lower() if connected else None
    hci, bad, adv, services, chars, descs, reads, notes, other, side = read_capture(
        capture, CENTRAL_ADAPTER, peer, j.dir)
    j.res["metrics"]["tshark_hci_frames"] = hci
    j.check("tshark: no HCI frame of the capture is malformed or carries an expert warning",
            hci and not bad, "; ".join(bad[:5]) or f"{hci} HCI frames")

    # The advertising data as the central received it.
    kinds = {k for _, k, _ in adv}
    j.check("tshark: the central received the bridge's advertising as connectable undirected "
            "advertising (ADV_IND) with a scan response",
            {ADV_CONNECTABLE, ADV_SCAN_RSP} <= kinds,
            f"{len(adv)} reports from {peer}, event types {sorted(kinds)}")
    def show(v):
        if isinstance(v, tuple):
            return "(" + ", ".join(show(x) for x in v) + ")"
        return f"0x{v:04x}" if isinstance(v, int) else str(v)
    seen = {}
    for _, _, entries in adv:
        for t, v in entries:
            seen.setdefault(t, set()).add(v)
    for t, (what, want) in ADVERTISING.items():
        j.check(f"tshark: the advertising data carries {what}, in every report that has it",
                seen.get(t) == want, "seen " + ", ".join(sorted(map(show, seen.get(t, [])))))
    extra = sorted(t for t in seen if t not in ADVERTISING)
    j.check("tshark: the advertising data carries nothing else", adv and not extra,
            f"AD types {extra}" if extra else "")
    j.res["metrics"]["tshark_advertising"] = {f"0x{t:02x}": sorted(map(show, v))
                                              for t, v in sorted(seen.items())}

    # The GATT database as discovered.
    cps = next((s for s in services if s[2] == 0x1818), None)
    j.res["metrics"]["tshark_services"] = [f"0x{s[2]:04x} 0x{s[0]:04x}-0x{s[1]:04x}"
                                           for s in services if s[2] is not None]
    inside = [c for c in chars if cps and cps[0] <= c["handle"] <= cps[1]]
    got = [(c["uuid"], c["props"]) for c in inside]
    j.check("tshark: discovery finds the primary service Cycling Power (0x1818) with exactly "
            + ", ".join(n for _, _, n in CHARACTERISTICS),
            cps and got == [(u, p) for u, p, _ in CHARACTERISTICS],
            ", ".join(f"0x{u:04x} properties 0x{p:02x}" for u, p in got) if cps
            else "no Cycling Power service discovered")
    by_uuid = {c["uuid"]: c for c in inside}
    meas = by_uuid.get(0x2A63)
    ccc = meas and any(u == 0x2902 and meas["value"] < h <= cps[1] for h, u in descs)
    j.check("tshark: the measurement has its Client Characteristic Configuration (0x2902)", ccc,
            [f"0x{h:04x} 0x{u:04x}" for h, u in descs])
    feat = reads.get(by_uuid[0x2A65]["value"]) if 0x2A65 in by_uuid else None
    value = first(feat, "btatt.cycling_power_feature") if feat is not None else None
    crank = first(feat, "btatt.cycling_power_feature.crank_revolution_data") if value else None
    j.check("tshark: Cycling Power Feature reads 0x00000008: Crank Revolution Data supported, "
            "nothing else", value == "0x00000008" and crank == "1",
            f"{value}, crank revolution data {crank}" if feat is not None else "not read")
    loc = reads.get(by_uuid[0x2A5D]["value"]) if 0x2A5D in by_uuid else None
    value = first(loc, "btatt.sensor_location") if loc is not None else None
    j.check("tshark: Sensor Location reads Other (0x00)", value == "0x00",
            value if loc is not None else "not read")

    # Every notification, field by field.
    recorded = central.notifications()
    j.check("tshark: every value the central received is a Handle Value Notification (0x1B) "
            "of the Cycling Power Measurement, as many as the central recorded",
            notes and len(notes) == len(recorded) and not other
            and all(first(a, "btatt.handle") == (f"0x{meas['value']:04x}" if meas else None)
                    and first(a, "btatt.uuid16") == "0x2a63" for _, a in notes),
            f"{len(notes)} notifications decoded, {len(recorded)} recorded"
            + ("; " + "; ".join(other[:3]) if other else ""))
    wrong = []
    for k, (n, a) in enumerate(notes):
        d = {
            "flags": first(a, "btatt.cycling_power_measurement.flags"),
            "crank": first(a, "btatt.cycling_power_measurement.flags.crank_revolution_data"),
            "power": num(first(a, "btatt.cycling_power_measurement.instantaneous_power")),
            "revs": num(first(a, "btatt.cycling_power_measurement."
                                 "crank_revolution_data_cumulative_crank_revolutions")),
            "time": num(first(a, "btatt.cycling_power_measurement."
                                 "crank_revolution_data_last_crank_event_time")),
        }
        want_power = frames[k]["power"] if k < len(frames) else None
        rec = recorded[k] if k < len(recorded) else {}
        if (d["flags"] != "0x0020" or d["crank"] != "1" or d["power"] != want_power
                or (d["revs"], d["time"]) != (rec.get("revs"), rec.get("lrt"))):
            wrong.append(f"frame {n}: {d}, page power {want_power}, recorded "
                         f"{rec.get('revs')}/{rec.get('lrt')}")
    j.check("tshark: each notification decodes as Flags 0x0020 (crank revolution data only), "
            "the power of the trainer's page, and the crank revolutions and last crank event "
            "time that the central recorded", notes and not wrong,
            "; ".join(wrong[:3]) or f"{len(notes)} notifications")
    j.res["metrics"]["tshark_notifications"] = len(notes)

    # Listings for a reader of the results.
    if adv:
        pick = [n for n, k, _ in adv if k == ADV_CONNECTABLE][:1] + \
               [n for n, k, _ in adv if k == ADV_SCAN_RSP][:1]
        listing(side, pick, "bthci_evt", os.path.join(j.dir, "tshark-advertising.txt"))
    if notes:
        listing(side, [notes[min(len(notes) - 1, 40)][0]], "btatt",
                os.path.join(j.dir, "tshark-notification.txt"))


def listing(capture, numbers, proto, path):
    flt = " || ".join(f"frame.number == {n}" for n in numbers)
    out = subprocess.run(["tshark", "-r", capture, "-Y", flt, "-O", proto], capture_output=True,
                         text=True).stdout
    with open(path, "w") as f:
        f.write(out)


# ------------------------------------------------------- the app's parser --

def app_readings(j, modules, central):
    script = os.path.join(HERE, "app-parser", "readings.js")
    pkg = os.path.join(modules, "incyclist-devices", "package.json")
    if not shutil.which("node"):
        j.check("the app's parser runs", False, "node is not installed (scripts/install-deps)")
        return None
    if not modules:
        j.check("the app's parser runs", False, "no --app-parser folder given to run-e2e")
        return None
    if not os.path.exists(pkg):
        j.check("the app's parser runs", False, f"incyclist-devices is not installed in {modules} "
                "(built by the e2e_app_parser target; needs npm)")
        return None
    with open(pkg) as f:
        j.res["metrics"]["app_parser"] = "incyclist-devices " + json.load(f)["version"]
    r = subprocess.run(["node", script, "cp", modules, central.path], capture_output=True,
                       text=True)
    if not j.check("the app's parser runs", r.returncode == 0, r.stderr.strip()[-400:]):
        return None
    readings = [json.loads(line) for line in r.stdout.splitlines() if line]
    with open(os.path.join(j.dir, "app-readings.jsonl"), "w") as f:
        f.write(r.stdout)
    return readings


def phases(rows):
    """The ride in phases of the trainer's pages: no cadence (0 or 0xFF),
    steady (one cadence), or wobbling (cadences within 2 rpm of the one
    before)."""
    out = []
    for r in rows:
        stopped = r["c"] in (0, 255)
        last = out[-1] if out else None
        near = last and (stopped or abs(r["c"] - last["rows"][-1]["c"]) <= 2)
        if near and last["stopped"] == stopped:
            last["rows"].append(r)
        else:
            out.append({"stopped": stopped, "rows": [r]})
    for p in out:
        cs = sorted({r["c"] for r in p["rows"]})
        p["t0"] = p["rows"][0]["t"]
        p["kind"] = "stopped" if p["stopped"] else "steady" if len(cs) == 1 else "wobble"
        p["cadences"] = cs
        p["name"] = ("no cadence" if p["stopped"] else f"steady {cs[0]} rpm" if len(cs) == 1
                     else f"wobble {cs[0]}-{cs[-1]} rpm")
    return out


def fmt(values):
    return "[" + ", ".join("-" if v is None else f"{v:.1f}" for v in values) + "]"


def app_checks(j, modules, central, frames):
    readings = app_readings(j, modules, central)
    if readings is None:
        return
    notes = central.notifications()
    n = min(len(readings), len(frames), len(notes))
    rows = [{"t": frames[k]["t"], "c": frames[k]["cadence"], "power": frames[k]["power"],
             "shown_power": readings[k]["power"], "rpm": readings[k]["cadence"],
             "revs": notes[k].get("revs")} for k in range(n)]
    j.check("incyclist-devices: one reading per notification, one notification per page",
            n and len(readings) == len(frames) == len(notes),
            f"{len(readings)} readings, {len(notes)} notifications, {len(frames)} pages")
    wrong = [(r["power"], r["shown_power"]) for r in rows if r["power"] != r["shown_power"]]
    j.check("incyclist-devices: the power it shows equals the page's, at every notification",
            rows and not wrong, f"page/shown {wrong[:5]}" if wrong else f"{len(rows)} readings")
    ph = phases(rows)
    figures = []
    for k, p in enumerate(ph):
        late = [r for r in p["rows"] if r["t"] >= p["t0"] + 2.0]
        figures.append({"segment": p["name"], "pages": len(p["rows"]),
                        "readings": fmt(r["rpm"] for r in p["rows"]),
                        "from_2_s": fmt(r["rpm"] for r in late)})
        before = ph[k - 1] if k > 0 else None
        if p["kind"] == "steady" and late:
            c = p["cadences"][0]
            off = [r["rpm"] for r in late if r["rpm"] is None or abs(r["rpm"] - c) > 2]
            j.check(f"incyclist-devices: at a steady {c} rpm it reads {c} +- 2 rpm "
                    "(from 2 s into the segment)", not off, fmt(r["rpm"] for r in late))
            if before and before["kind"] == "steady" and abs(before["cadences"][0] - c) >= 20:
                off = [r["rpm"] for r in late if r["rpm"] is None or abs(r["rpm"] - c) > 5]
                j.check(f"incyclist-devices: after the change from {before['cadences'][0]} to {c} "
                        f"rpm it reads within 5 rpm of {c} from 2 s on", not off,
                        fmt(r["rpm"] for r in late))
        if p["kind"] == "wobble":
            lo, hi = p["cadences"][0], p["cadences"][-1]
            zero = [r for r in p["rows"] if not r["rpm"]]
            off = [r["rpm"] for r in late if r["rpm"] is None or not lo - 2 <= r["rpm"] <= hi + 2]
            j.check(f"incyclist-devices: while the trainer wobbles {lo}-{hi} rpm it never reads 0, "
                    f"and from 2 s on it stays within {lo - 2}-{hi + 2}", not zero and not off,
                    fmt(r["rpm"] for r in p["rows"]))
        if p["kind"] == "stopped" and before:
            held = before["rows"][-1]["rpm"]
            off = [r["rpm"] for r in p["rows"] if r["rpm"] not in (0, held)]
            j.check("incyclist-devices: with no cadence it falls to 0 or holds the last reading",
                    not off, f"{fmt(r['rpm'] for r in p['rows'])} after {fmt([held])}")
        if p["kind"] != "stopped" and before and before["kind"] == "stopped" and k >= 2:
            resume_checks(j, ph[k - 2], before, p)
    j.res["metrics"]["app_cadence_by_segment"] = figures


def resume_checks(j, ride, stop, p):
    """Pedalling again after no cadence: until the first completed revolution
    the reading stays 0 or held; that revolution spanned the stop, and the app
    shows its true cadence (revolutions x 60 s over the time since the last
    one before the stop, from the pages' times: the end of a revolution lies
    between the page before the count steps and that page); from the next one
    on, the pedalled cadence."""
    c = p["cadences"][0]
    rows = ride["rows"] + stop["rows"] + p["rows"]
    steps = [k for k in range(1, len(rows)) if rows[k]["revs"] != rows[k - 1]["revs"]]
    first_at = len(ride["rows"]) + len(stop["rows"])
    before = [k for k in steps if k < first_at]
    after = [k for k in steps if k >= first_at]
    held = stop["rows"][-1]["rpm"]
    waiting = rows[first_at:after[0] if after else len(rows)]
    bad = [f"{r['rpm']} before the first revolution" for r in waiting if r["rpm"] not in (0, held)]
    detail = fmt(r["rpm"] for r in p["rows"])
    if before and after:
        k0, k1 = before[-1], after[0]
        revs = (rows[k1]["revs"] - rows[k0]["revs"]) % 65536
        # Handling happens a little after the page's send: 0.1 s of margin.
        longest = rows[k1]["t"] - rows[k0 - 1]["t"] + 0.1
        shortest = rows[k1 - 1]["t"] - rows[k0]["t"] - 0.1
        lo, hi = 60.0 * revs / longest - 0.5, 60.0 * revs / shortest + 0.5
        if not lo <= (rows[k1]["rpm"] or 0) <= hi:
            bad.append(f"first revolution read {rows[k1]['rpm']}, not {lo:.1f}-{hi:.1f}")
        detail += f"; the revolution across the stop: {revs} in {shortest + 0.1:.2f}-" \
                  f"{longest - 0.1:.2f} s, read {rows[k1]['rpm']:.1f}"
        later = [rows[k]["rpm"] for k in range(after[1], len(rows))] if len(after) > 1 else []
        bad += [f"{v} after the second revolution" for v in later if v is None or abs(v - c) > 2]
        if len(after) < 2:
            bad.append("fewer than two revolutions after the stop")
    else:
        bad.append("no revolution before or after the stop")
    j.check(f"incyclist-devices: pedalling again at {c} rpm it shows no spurious value: 0 or held "
            "until the first revolution, then that revolution's true cadence, then "
            f"{c} +- 2 rpm", not bad, "; ".join(bad[:3]) or detail)


# ------------------------------------------------------------ heart rate --

HR_ADVERTISING = {
    0x01: ("Flags 0x06 (LE General Discoverable, BR/EDR not supported)", {0x06}),
    0x03: ("the complete 16-bit service list 0x1818 (Cycling Power), 0x180D (Heart Rate)",
           {(0x1818, 0x180D)}),
    0x09: (f"the complete local name \"{scenarios.HEART_NAME}\"", {scenarios.HEART_NAME}),
    0x19: ("Appearance 0x0484 (cycling power sensor)", {0x0484}),
}
HR_CHARACTERISTICS = [(0x2A37, 0x10, "Heart Rate Measurement (notify)"),
                      (0x2A38, 0x02, "Body Sensor Location (read)")]
HR_CENTRAL_ADAPTER = "0"  # the central runs on hci0 there, the bridge on hci1


def heart_rate_tshark_checks(j, capture, central):
    if not shutil.which("tshark"):
        j.check("tshark decodes the capture", False,
                "tshark is not installed (scripts/install-deps)")
        return
    if not os.path.exists(capture):
        j.check("tshark decodes the capture", False, f"no capture {capture}")
        return
    connected = central.events("connected")
    peer = connected[-1]["path"].lower() if connected else None
    hci, bad, adv, services, chars, descs, reads, notes, _, side = read_capture(
        capture, HR_CENTRAL_ADAPTER, peer, j.dir)
    j.res["metrics"]["tshark_hci_frames"] = hci
    j.check("tshark: no HCI frame of the capture is malformed or carries an expert warning",
            hci and not bad, "; ".join(bad[:5]) or f"{hci} HCI frames")

    seen = {}
    for _, _, entries in adv:
        for t, v in entries:
            seen.setdefault(t, set()).add(v)
    def show(v):
        if isinstance(v, tuple):
            return "(" + ", ".join(show(x) for x in v) + ")"
        return f"0x{v:04x}" if isinstance(v, int) else str(v)
    for t, (what, want) in HR_ADVERTISING.items():
        j.check(f"tshark: the advertising data carries {what}, in every report that has it",
                seen.get(t) == want, "seen " + ", ".join(sorted(map(show, seen.get(t, [])))))
    extra = sorted(t for t in seen if t not in HR_ADVERTISING)
    j.check("tshark: the advertising data carries nothing else", adv and not extra,
            f"AD types {extra}" if extra else "")

    cps = next((s for s in services if s[2] == 0x1818), None)
    hrs = next((s for s in services if s[2] == 0x180D), None)
    j.res["metrics"]["tshark_services"] = [f"0x{s[2]:04x} 0x{s[0]:04x}-0x{s[1]:04x}"
                                           for s in services if s[2] is not None]
    inside = [c for c in chars if cps and cps[0] <= c["handle"] <= cps[1]]
    j.check("tshark: the Cycling Power service is the one without --hr: "
            + ", ".join(n for _, _, n in CHARACTERISTICS),
            cps and [(c["uuid"], c["props"]) for c in inside]
            == [(u, p) for u, p, _ in CHARACTERISTICS],
            ", ".join(f"0x{c['uuid']:04x} properties 0x{c['props']:02x}" for c in inside))
    hr_inside = [c for c in chars if hrs and hrs[0] <= c["handle"] <= hrs[1]]
    j.check("tshark: discovery finds the Heart Rate service (0x180D) after it, with exactly "
            + ", ".join(n for _, _, n in HR_CHARACTERISTICS),
            cps and hrs and cps[1] < hrs[0]
            and [(c["uuid"], c["props"]) for c in hr_inside]
            == [(u, p) for u, p, _ in HR_CHARACTERISTICS],
            ", ".join(f"0x{c['uuid']:04x} properties 0x{c['props']:02x}" for c in hr_inside)
            if hrs else "no Heart Rate service")
    by_uuid = {c["uuid"]: c for c in inside + hr_inside}
    hrm = by_uuid.get(0x2A37)
    j.check("tshark: the Heart Rate Measurement has its Client Characteristic Configuration",
            hrm and any(u == 0x2902 and hrm["value"] < h <= hrs[1] for h, u in descs),
            [f"0x{h:04x} 0x{u:04x}" for h, u in descs])
    loc = reads.get(by_uuid[0x2A38]["value"]) if 0x2A38 in by_uuid else None
    value = first(loc, "btatt.body_sensor_location") if loc is not None else None
    j.check("tshark: Body Sensor Location reads Chest (0x01)", value == "0x01",
            value if loc is not None else "not read")

    meas = by_uuid.get(0x2A63)
    handle = (lambda c: f"0x{c['value']:04x}" if c else None)
    power = [a for _, a in notes if first(a, "btatt.handle") == handle(meas)]
    heart = [(n, a) for n, a in notes if first(a, "btatt.handle") == handle(hrm)]
    j.check("tshark: every value received is a Handle Value Notification of one of the two "
            "measurements, as many of each as the central recorded",
            len(power) == len(central.notifications()) and len(heart) == len(central.heart_rates())
            and len(power) + len(heart) == len(notes),
            f"{len(power)} power and {len(heart)} heart rate decoded, "
            f"{len(central.notifications())} and {len(central.heart_rates())} recorded")
    wrong = []
    for (n, a), rec in zip(heart, central.heart_rates()):
        d = {"flags": first(a, "btatt.heart_rate_measurement.flags"),
             "wide": first(a, "btatt.heart_rate_measurement.value.16") is not None,
             "bpm": num(first(a, "btatt.heart_rate_measurement.value.8")),
             "rr": [num(f.get("show")) for f in
                    fields(a, "btatt.heart_rate_measurement.rr_interval")]}
        want_flags = "0x10" if rec.get("rr") else "0x00"
        if (d["flags"] != want_flags or d["wide"] or d["bpm"] != rec.get("bpm")
                or d["rr"] != rec.get("rr")):
            wrong.append(f"frame {n}: {d}, recorded {rec.get('bpm')} {rec.get('rr')}")
    j.check("tshark: each Heart Rate Measurement decodes as an 8-bit rate with the RR intervals "
            "the central recorded (the flag exactly when they follow)", heart and not wrong,
            "; ".join(wrong[:3]) or f"{len(heart)} notifications")
    j.res["metrics"]["tshark_heart_rate_notifications"] = len(heart)
    if heart:
        with_two = [n for n, a in heart
                    if len(fields(a, "btatt.heart_rate_measurement.rr_interval")) == 2]
        listing(side, [(with_two or [heart[0][0]])[0]], "btatt",
                os.path.join(j.dir, "tshark-heart-rate.txt"))
    if adv:
        pick = [n for n, k, _ in adv if k == ADV_CONNECTABLE][:1] + \
               [n for n, k, _ in adv if k == ADV_SCAN_RSP][:1]
        listing(side, pick, "bthci_evt", os.path.join(j.dir, "tshark-advertising.txt"))


def heart_rate_app_checks(j, modules, central):
    script = os.path.join(HERE, "app-parser", "readings.js")
    pkg = os.path.join(modules, "incyclist-devices", "package.json")
    if not shutil.which("node") or not modules or not os.path.exists(pkg):
        j.check("the app's heart-rate parser runs", False,
                "node or incyclist-devices is not installed (scripts/install-deps, npm)")
        return
    with open(pkg) as f:
        j.res["metrics"]["app_parser"] = "incyclist-devices " + json.load(f)["version"]
    r = subprocess.run(["node", script, "hr", modules, central.path], capture_output=True,
                       text=True)
    if not j.check("the app's heart-rate parser runs", r.returncode == 0, r.stderr.strip()[-400:]):
        return
    readings = [json.loads(line) for line in r.stdout.splitlines() if line]
    with open(os.path.join(j.dir, "app-heart-rates.jsonl"), "w") as f:
        f.write(r.stdout)
    recorded = central.heart_rates()
    j.check("incyclist-devices: one reading per Heart Rate Measurement",
            readings and len(readings) == len(recorded),
            f"{len(readings)} readings, {len(recorded)} notifications")
    wrong = [(r_["heartrate"], r_["shown"], n.get("bpm")) for r_, n in zip(readings, recorded)
             if r_["heartrate"] != n.get("bpm") or r_["shown"] != n.get("bpm")]
    j.check("incyclist-devices: the heart rate it reads and shows is the one sent, at every "
            "notification", readings and not wrong, wrong[:5] or f"{len(readings)} readings")
    # Its parser reads the first interval only, and keeps the last one when none follows.
    wrong, held = [], None
    for r_, n in zip(readings, recorded):
        want = n["rr"][0] / 1024 if n.get("rr") else held
        if r_["rr"] != want:
            wrong.append(f"{n['hex']}: read {r_['rr']}, sent {n.get('rr')}")
        held = r_["rr"]
    j.check("incyclist-devices: the RR interval it reads is the first one sent (held when none "
            "follows, as it does)", readings and not wrong, "; ".join(wrong[:3]))


def judge(args, name):
    if not os.path.exists(os.path.join(args.results, name + ".json")):
        return
    j = Judge(args.results, name)
    try:
        central = Recorded(os.path.join(j.dir, "central.jsonl"))
        if name == "heart_rate":
            heart_rate_tshark_checks(j, os.path.join(j.dir, scenarios.CAPTURE), central)
            heart_rate_app_checks(j, args.app_parser, central)
        else:
            frames = [f for f in scenarios.Stick.frames_of(os.path.join(j.dir, "stick.log"))
                      if f["valid"]]
            tshark_checks(j, os.path.join(j.dir, scenarios.CAPTURE), central, frames)
            app_checks(j, args.app_parser, central, frames)
    except Exception:
        j.check("the decoders' checks ran to their end", False, traceback.format_exc())
    j.save()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", required=True)
    ap.add_argument("--app-parser", default="", help="the node_modules folder")
    ap.add_argument("--scenario", default="")
    args = ap.parse_args()
    for name in [args.scenario] if args.scenario else ["happy_path", "heart_rate"]:
        judge(args, name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
