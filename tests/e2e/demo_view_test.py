#!/usr/bin/python3
"""Host-side checks of what scripts/demo shows: the app's cadence from the
crank data, the pairing of pages and notifications, the reading lines and
their colour, and the SVG chart."""
import os
import re
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import demo_view as dv  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"
ESC = "\033"


def strip(text):
    return re.sub(r"\033\[[0-9;]*m", "", text)


class AppCadenceTest(unittest.TestCase):
    def test_cadence_from_crank_steps(self):
        # (t, revs, lrt, rpm the app shows)
        cases = [
            ("first value: nothing to tell yet",
             [(0.0, 10, 1000, None)]),
            ("one revolution at 90 rpm, then held until the next",
             [(0.0, 10, 1000, None), (0.5, 11, 1683, 90), (0.75, 11, 1683, 90),
              (1.0, 11, 1683, 90), (1.25, 12, 2366, 90)]),
            ("two revolutions in one step",
             [(0.0, 0, 0, None), (1.0, 2, 1024, 120)]),
            ("both 16-bit counters wrap",
             [(0.0, 65535, 65000, None), (1.0, 1, (65000 + 1365) % 65536, 90)]),
            ("no revolution for longer than the hold: 0",
             [(0.0, 5, 500, None), (0.5, 6, 1183, 90), (3.4, 6, 1183, 90), (3.6, 6, 1183, 0),
              (4.0, 7, 2000, 60 * 1024 / 817)]),
            ("a count step without an event time step is no revolution",
             [(0.0, 5, 500, None), (0.5, 6, 1183, 90), (0.75, 7, 1183, 90)]),
        ]
        for name, steps in cases:
            with self.subTest(name):
                c = dv.AppCadence()
                for t, revs, lrt, want in steps:
                    got = c.update(t, revs, lrt)
                    if want is None:
                        self.assertIsNone(got, (t, revs, lrt))
                    else:
                        self.assertAlmostEqual(got, want, delta=0.2, msg=(t, revs, lrt))


def page(t, power, cadence=90):
    return {"t": t, "power": power, "cadence": cadence}


def note(t, power):
    return {"t": t, "power": power}


class MatcherTest(unittest.TestCase):
    def test_pairs_in_order_and_by_power(self):
        m = dv.Matcher()
        out = []
        out += m.page(page(1.0, 100))
        out += m.note(note(1.01, 100))
        out += m.page(page(1.25, 101))
        out += m.page(page(1.5, 102))
        out += m.note(note(1.51, 102))  # 101 lost
        out += m.note(note(1.76, 103))  # read before its page
        self.assertEqual([(p and p["power"], n and n["power"]) for p, n in out],
                         [(100, 100), (101, None), (102, 102)])
        out = m.page(page(1.75, 103))
        self.assertEqual([(p["power"], n["power"]) for p, n in out], [(103, 103)])

    def test_a_notification_no_page_sent_before_it_matches_stands_alone(self):
        m = dv.Matcher()
        m.page(page(1.0, 100))
        self.assertEqual(m.note(note(1.1, 555)), [], "the page may not be logged yet")
        out = m.page(page(1.25, 101))
        self.assertEqual([(p and p["power"], n and n["power"]) for p, n in out], [(None, 555)])
        out = m.note(note(1.26, 100)) + m.flush()
        self.assertEqual([(p and p["power"], n and n["power"]) for p, n in out],
                         [(100, 100), (101, None)])


class LinesTest(unittest.TestCase):
    def lines(self, paint):
        return [dv.header_line(paint),
                dv.reading_line(page(0, 250, 90), {"power": 250, "rpm": 90.2,
                                                   "latency_ms": 12.34}, paint),
                dv.reading_line(page(0, 1200, 255), {"power": 1200, "rpm": None,
                                                     "latency_ms": 7.0}, paint),
                dv.reading_line(page(0, 250, 90), None, paint),
                dv.reading_line(None, {"power": 250, "rpm": 0.0, "latency_ms": None}, paint),
                dv.tagged_line("bridge", "bt: BLE advertising...", paint)]

    def test_one_line_per_reading_in_columns(self):
        head, ok, no_cadence, lost, no_page, tagged = self.lines(dv.Paint(False))
        self.assertEqual(ok, "  250 W  90 rpm  →   250 W  90 rpm   12.3 ms")
        self.assertEqual(no_cadence, " 1200 W   – rpm  →  1200 W   – rpm    7.0 ms")
        self.assertEqual(lost, "  250 W  90 rpm  →  not received")
        self.assertTrue(no_page.startswith("      (no page)  →   250 W   0 rpm"), no_page)
        self.assertEqual(tagged, "bridge   bt: BLE advertising...")
        arrows = {line.index("→") for line in (head, ok, no_cadence, lost, no_page)}
        self.assertEqual(len(arrows), 1, "the arrow is in one column")
        self.assertEqual(head.index("latency") + len("latency"), len(ok))

    def test_no_escape_without_colour_the_same_text_with_it(self):
        plain = self.lines(dv.Paint(False))
        coloured = self.lines(dv.Paint(True))
        self.assertFalse([line for line in plain if ESC in line])
        self.assertTrue(all(ESC in line for line in coloured))
        self.assertEqual([strip(line) for line in coloured], plain)

    def test_colour_only_on_a_terminal_and_not_with_no_color(self):
        r, w = os.pipe()
        master, slave = os.openpty()
        try:
            with os.fdopen(os.dup(w), "w") as pipe, os.fdopen(os.dup(slave), "w") as tty:
                cases = [("a pipe", pipe, {}, False), ("a terminal", tty, {}, True),
                         ("a terminal, NO_COLOR=1", tty, {"NO_COLOR": "1"}, False),
                         ("a terminal, NO_COLOR empty", tty, {"NO_COLOR": ""}, True),
                         ("a terminal, TERM=dumb", tty, {"TERM": "dumb"}, False)]
                for name, stream, env, want in cases:
                    with self.subTest(name):
                        self.assertEqual(dv.want_color(stream, env), want)
            # What the runner asks, as it asks it.
            env = {k: v for k, v in os.environ.items() if k not in ("NO_COLOR", "TERM")}
            for name, out, extra, want in [("a pipe", w, {}, 1), ("a terminal", slave, {}, 0),
                                           ("NO_COLOR", slave, {"NO_COLOR": "1"}, 1)]:
                with self.subTest("--want-color on " + name):
                    rc = subprocess.run([sys.executable, os.path.join(HERE, "demo_view.py"),
                                         "--want-color"], stdout=out, env={**env, **extra},
                                        timeout=60).returncode
                    self.assertEqual(rc, want)
        finally:
            for fd in (r, w, master, slave):
                os.close(fd)


def ride():
    """A ride with a pause: (sent, got, latencies)."""
    sent, got, lat = [], [], []
    t = 100.0
    for k in range(40):
        if k == 20:
            t += 5.0
        power, cadence = 120 + 3 * k, 70 if k < 30 else 85
        sent.append((t, power, cadence))
        if k != 7:  # lost
            got.append((t + 0.008, power, None if k < 3 else cadence - 1))
            lat.append(6.0 + k % 5)
        t += 0.25
    return sent, got, lat


class ChartTest(unittest.TestCase):
    def parse(self, sent, got, lat):
        text = dv.ride_svg(sent, got, lat)
        self.assertNotRegex(text.lower(), r"\bnan\b|\binf\b")
        root = ET.fromstring(text)
        self.assertEqual(root.tag, SVG + "svg")
        return root

    def series(self, root):
        return {g.get("id"): g for g in root.iter(SVG + "g") if g.get("id")}

    def test_the_four_series_and_the_histogram(self):
        sent, got, lat = ride()
        root = self.parse(sent, got, lat)
        groups = self.series(root)
        for sid, n in (("power-trainer", len(sent)), ("power-app", len(got)),
                       ("cadence-trainer", len(sent)), ("cadence-app", len(got))):
            with self.subTest(sid):
                self.assertIn(sid, groups)
                self.assertEqual(int(groups[sid].get("data-points")), n)
                self.assertTrue(groups[sid].findall(SVG + "path"))
        # The pause breaks the lines; the app's unknown cadence at the start too.
        self.assertEqual(len(groups["power-trainer"].findall(SVG + "path")), 2)
        self.assertEqual(len(groups["cadence-app"].findall(SVG + "path")), 2)
        bars = groups["latency-histogram"].findall(SVG + "rect")
        self.assertEqual(sum(int(b.get("data-count")) for b in bars), len(lat))
        width, height = float(root.get("width")), float(root.get("height"))
        for g in groups.values():
            for p in g.findall(SVG + "path"):
                xs = [float(v) for v in re.findall(r"[MH](-?[\d.]+)", p.get("d"))]
                ys = [float(v) for v in re.findall(r"(?:,|V)(-?[\d.]+)", p.get("d"))]
                self.assertTrue(all(dv.LEFT <= x <= width - dv.RIGHT for x in xs), p.get("d"))
                self.assertTrue(all(0 < y < height for y in ys), p.get("d"))
                self.assertEqual(xs, sorted(xs), "time runs left to right")
        # The power rises through the ride: its line climbs (y falls).
        for p in groups["power-trainer"].findall(SVG + "path"):
            ys = [float(v) for v in re.findall(r"(?:,|V)(-?[\d.]+)", p.get("d"))]
            self.assertEqual(ys, sorted(ys, reverse=True), p.get("d"))

    def test_one_scale_for_what_was_sent_and_what_arrived(self):
        sent = [(10.0 + k * 0.25, 200 + k, 90) for k in range(12)]
        groups = self.series(self.parse(sent, sent, [5.0] * len(sent)))
        for what in ("power", "cadence"):
            self.assertEqual([p.get("d") for p in groups[what + "-trainer"]],
                             [p.get("d") for p in groups[what + "-app"]])

    def test_a_long_tail_goes_into_the_last_bar(self):
        sent, got, lat = ride()
        lat[5] = 900.0
        groups = self.series(self.parse(sent, got, lat))
        bars = groups["latency-histogram"].findall(SVG + "rect")
        self.assertEqual(sum(int(b.get("data-count")) for b in bars), len(lat))
        # The others are 6 to 10 ms: the last bar holds the tail alone, marked.
        self.assertEqual(bars[-1].get("data-count"), "1")
        self.assertIsNotNone(bars[-1].get("fill"))
        self.assertIsNone(bars[0].get("fill"))
        self.assertLess(float(bars[-1].get("x")), 960)

    def test_a_ride_with_nothing_received_is_still_a_chart(self):
        sent, _, _ = ride()
        for name, s in (("nothing at all", []), ("nothing received", sent)):
            with self.subTest(name):
                root = self.parse(s, [], [])
                self.assertIn("no page reached the app", "".join(root.itertext()))
                self.assertEqual(self.series(root)["power-app"].get("data-points"), "0")

    def test_written_to_the_file_named(self):
        sent, got, lat = ride()
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"demo_view_test_{os.getpid()}.svg")
        try:
            dv.write_svg(path, sent, got, lat)
            self.assertEqual(ET.parse(path).getroot().tag, SVG + "svg")
            self.assertFalse(os.path.exists(path + ".tmp"))
        finally:
            if os.path.exists(path):
                os.remove(path)


if __name__ == "__main__":
    unittest.main()
