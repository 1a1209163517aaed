#!/usr/bin/python3
"""What scripts/demo shows of a ride: one line per reading (the trainer's
power and cadence as sent, what the app got, the latency), colour only on a
terminal, and an SVG chart of the ride written at the end. Plain Python, no
guest needed: scenarios.py feeds it what the stick and the central recorded.

Usage: demo_view.py --want-color
Exits 0 when standard output should get colour (a terminal, NO_COLOR unset
or empty, TERM not "dumb"), 1 otherwise: the runner on the host asks, since
the guest's own output is never the user's terminal.
"""
import math
import os
import statistics
import sys
from xml.sax.saxutils import escape

# The crank event time counts 1/1024 s: revolutions per minute from a step.
TICKS_PER_MINUTE = 60 * 1024
NO_CADENCE = 255  # ANT+'s "invalid" cadence


def want_color(stream, environ=None):
    environ = os.environ if environ is None else environ
    if environ.get("NO_COLOR") or environ.get("TERM") == "dumb":
        return False
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


class Paint:
    """ANSI colour when on, the bare text when off."""
    TRAINER, APP, TAG, LOST, DIM = "33", "32", "36", "31", "2"

    def __init__(self, on):
        self.on = on

    def __call__(self, code, text):
        return f"\033[{code}m{text}\033[0m" if self.on else text


class AppCadence:
    """The cadence an app works out from the Measurement's crank revolutions
    and last crank event time: at each new revolution the revolutions since
    the previous one over the event time between them; held in between, and
    0 once no revolution has completed for HOLD_S seconds of the app's clock.
    None until it can tell."""
    HOLD_S = 3.0

    def __init__(self):
        self.last = None  # (revolutions, event time) of the last step
        self.step_t = None
        self.rpm = None

    def update(self, t, revs, lrt):
        if self.last is None:
            self.last, self.step_t = (revs, lrt), t
            return self.rpm
        drevs = (revs - self.last[0]) % 65536
        dlrt = (lrt - self.last[1]) % 65536
        if drevs and dlrt:
            self.rpm = drevs * TICKS_PER_MINUTE / dlrt
            self.last, self.step_t = (revs, lrt), t
        elif t - self.step_t > self.HOLD_S:
            self.rpm = 0.0
        return self.rpm


class Matcher:
    """Pairs the trainer's pages with the app's notifications as they are
    read, in order and by power, as the happy path does. The two logs are
    read one after the other, so a notification may be seen before its
    page: it waits for it. Yields (page, notification) with None on the side
    that has no partner: a page passed over is lost, a notification with no
    page sent before it had none."""

    def __init__(self):
        self.pages = []
        self.notes = []

    def page(self, p):
        self.pages.append(p)
        return self._pairs()

    def note(self, n):
        self.notes.append(n)
        return self._pairs()

    def _pairs(self):
        out = []
        while self.notes:
            n = self.notes[0]
            k = next((i for i, p in enumerate(self.pages) if p["power"] == n["power"]), None)
            if k is None:
                if not (self.pages and self.pages[-1]["t"] > n["t"]):
                    break  # its page may not be logged yet
                out.append((None, self.notes.pop(0)))
                continue
            out.extend((p, None) for p in self.pages[:k])
            out.append((self.pages[k], self.notes.pop(0)))
            del self.pages[:k + 1]
        return out

    def flush(self):
        """At the end: what is left has no partner."""
        out = [(None, n) for n in self.notes] + [(p, None) for p in self.pages]
        self.notes, self.pages = [], []
        return out


def _rpm(v):
    return "  –" if v is None or v == NO_CADENCE else f"{v:3.0f}"


def _side(power, rpm):
    return f"{power:4d} W {_rpm(rpm)} rpm"


SIDE_WIDTH = len(_side(0, 0))
ARROW = "  →  "


def header_line(paint):
    return (" " + paint(Paint.TRAINER, f"{'trainer sent':<{SIDE_WIDTH}}") + ARROW
            + paint(Paint.APP, f"{'app got':<{SIDE_WIDTH}}") + f"{'latency':>10}")


def reading_line(page, got, paint):
    """page: {"power", "cadence"} as the trainer sent it, or None; got:
    {"power", "rpm", "latency_ms"} as the app got it, or None (lost)."""
    left = _side(page["power"], page["cadence"]) if page else f"{'(no page)':>{SIDE_WIDTH}}"
    line = " " + paint(Paint.TRAINER, left) + paint(Paint.DIM, ARROW)
    if got is None:
        return line + paint(Paint.LOST, "not received")
    line += paint(Paint.APP, _side(got["power"], got["rpm"]))
    if got.get("latency_ms") is not None:
        line += f"{got['latency_ms']:7.1f} ms"
    return line


def tagged_line(tag, text, paint):
    return paint(Paint.TAG, f"{tag:<9}") + text


def percentile(sorted_values, q):
    """The value at rank round(q * (n - 1)), as the scenarios' figures."""
    n = len(sorted_values)
    return sorted_values[min(n - 1, int(round(q * (n - 1))))]


# ------------------------------------------------------------- the chart --

WIDTH = 960
LEFT, RIGHT = 70, 30
TRAINER_STYLE = 'fill="none" stroke="#f28e2b" stroke-width="6" stroke-opacity="0.45"'
APP_STYLE = 'fill="none" stroke="#1f4e9c" stroke-width="1.6"'


def nice_step(span, count):
    """A 1, 2 or 5 times a power of ten that cuts span into about count parts."""
    raw = max(span, 1e-9) / max(count, 1)
    mag = 10 ** math.floor(math.log10(raw))
    for m in (1, 2, 5, 10):
        if raw <= m * mag * (1 + 1e-9):
            return m * mag
    return 10 * mag


def nice_top(v, count=5):
    step = nice_step(v, count)
    return max(step, math.ceil(v * 1.08 / step) * step), step


def _num(v):
    return f"{v:.1f}".rstrip("0").rstrip(".")


def _label(v):
    return f"{v:g}" if abs(v) >= 1e-9 else "0"


class _Box:
    """One plot area: value to pixel."""

    def __init__(self, y0, h, xmax, ymax):
        self.x0, self.y0, self.w, self.h = LEFT, y0, WIDTH - LEFT - RIGHT, h
        self.xmax, self.ymax = xmax, ymax

    def x(self, v):
        return self.x0 + self.w * min(max(v, 0.0), self.xmax) / self.xmax

    def y(self, v):
        return self.y0 + self.h - self.h * min(max(v, 0.0), self.ymax) / self.ymax


def _axes(out, box, xstep, ystep, ylabel, xlabel):
    out.append(f'<rect x="{box.x0}" y="{box.y0}" width="{box.w}" height="{box.h}" '
               'fill="#fafafa" stroke="#999"/>')
    v = 0.0
    while v <= box.ymax + 1e-9:
        y = _num(box.y(v))
        out.append(f'<line x1="{box.x0}" y1="{y}" x2="{box.x0 + box.w}" y2="{y}" '
                   'stroke="#e3e3e3"/>')
        out.append(f'<text x="{box.x0 - 6}" y="{y}" dy="4" text-anchor="end">{_label(v)}</text>')
        v += ystep
    v = 0.0
    while v <= box.xmax + 1e-9:
        x = _num(box.x(v))
        out.append(f'<line x1="{x}" y1="{box.y0 + box.h}" x2="{x}" y2="{box.y0 + box.h + 4}" '
                   'stroke="#999"/>')
        out.append(f'<text x="{x}" y="{box.y0 + box.h + 17}" text-anchor="middle">'
                   f'{_label(v)}</text>')
        v += xstep
    out.append(f'<text x="{box.x0 - 50}" y="{box.y0 + box.h / 2:.0f}" text-anchor="middle" '
               f'transform="rotate(-90 {box.x0 - 50} {box.y0 + box.h / 2:.0f})">'
               f'{escape(ylabel)}</text>')
    if xlabel:
        out.append(f'<text x="{box.x0 + box.w / 2:.0f}" y="{box.y0 + box.h + 34}" '
                   f'text-anchor="middle">{escape(xlabel)}</text>')


def _runs(points, gap_s):
    """Splits (t, v) points where v is unknown or the time jumps by more
    than gap_s (a pause): each run is drawn as its own line."""
    runs, run = [], []
    for t, v in points:
        if v is None or (run and t - run[-1][0] > gap_s):
            if run:
                runs.append(run)
            run = []
        if v is not None:
            run.append((t, v))
    if run:
        runs.append(run)
    return runs


def _series(out, box, sid, name, points, style, hold_s):
    """A step line: each value holds until the next (the last for hold_s)."""
    out.append(f'<g id="{sid}" data-points="{len(points)}" {style}>')
    out.append(f"<title>{escape(name)}</title>")
    for run in _runs(points, max(4 * hold_s, 1.0)):
        d = [f"M{_num(box.x(run[0][0]))},{_num(box.y(run[0][1]))}"]
        for t1, v1 in run[1:]:
            d.append(f"H{_num(box.x(t1))}V{_num(box.y(v1))}")
        d.append(f"H{_num(box.x(run[-1][0] + hold_s))}")
        out.append(f'<path d="{"".join(d)}"/>')
    out.append("</g>")


def _legend(out, x, y, entries):
    for k, (name, style) in enumerate(entries):
        xx = x + k * 240
        out.append(f'<line x1="{xx}" y1="{y}" x2="{xx + 28}" y2="{y}" {style}/>')
        out.append(f'<text x="{xx + 36}" y="{y + 4}">{escape(name)}</text>')


def _histogram(out, y0, h, lat):
    """Bars of the latency distribution, median and p99 marked; a long tail
    beyond three times the p90 is gathered into the last bar, so that one
    late page does not squeeze the rest into a bar or two."""
    lat = sorted(lat)
    med, p99 = statistics.median(lat), percentile(lat, 0.99)
    hi = lat[-1]
    cut = percentile(lat, 0.9) > 0 and hi > 3 * percentile(lat, 0.9)
    if cut:
        hi = 3 * percentile(lat, 0.9)
    width = nice_step(hi, 40)
    nbins = max(1, math.ceil(hi / width - 1e-9))
    if cut or lat[-1] >= nbins * width:
        nbins += 1
    counts = [0] * nbins
    for v in lat:
        counts[min(nbins - 1, int(v / width))] += 1
    top, ystep = nice_top(max(counts), 4)
    xmax = nbins * width
    box = _Box(y0, h, xmax, top)
    _axes(out, box, nice_step(xmax, 10), ystep, "pages", "latency, trainer to app (ms)")
    out.append(f'<g id="latency-histogram" data-bin-ms="{_num(width)}" fill="#4e79a7">')
    for k, c in enumerate(counts):
        if not c:
            continue
        x0, x1 = box.x(k * width), box.x((k + 1) * width)
        y = box.y(c)
        over = cut and k == nbins - 1
        out.append(f'<rect x="{_num(x0 + 0.5)}" y="{_num(y)}" width="{_num(max(x1 - x0 - 1, 1))}" '
                   f'height="{_num(box.y0 + box.h - y)}" data-count="{c}"'
                   + (' fill="#e15759"' if over else "") + "/>")
    out.append("</g>")
    for v, name in ((med, "median"), (p99, "p99")):
        x = _num(box.x(v))
        out.append(f'<line x1="{x}" y1="{box.y0}" x2="{x}" y2="{box.y0 + box.h}" '
                   'stroke="#333" stroke-dasharray="4 3"/>')
        out.append(f'<text x="{x}" y="{box.y0 - 4}" text-anchor="middle">'
                   f'{name} {_num(v)} ms</text>')
    if cut:
        beyond = sum(1 for v in lat if v >= (nbins - 1) * width)
        out.append(f'<text x="{box.x0 + box.w - 4}" y="{box.y0 + 14}" text-anchor="end">'
                   f'last bar: {beyond} at {_num((nbins - 1) * width)} ms or more '
                   f'(up to {_num(lat[-1])} ms)</text>')


def ride_svg(sent, got, latencies_ms):
    """The ride as one self-contained SVG. sent: (t, power, cadence) of each
    page the trainer sent, cadence None when it sent none; got: (t, power,
    rpm) of each notification as the app read it, rpm None while it cannot
    tell; t in seconds of one clock. latencies_ms: one per page that
    arrived."""
    sent = [(t, p, None if c == NO_CADENCE else c) for t, p, c in sent]
    t0 = min([s[0] for s in sent] + [g[0] for g in got], default=0.0)
    sent = [(t - t0, p, c) for t, p, c in sent]
    got = [(t - t0, p, c) for t, p, c in got]
    times = sorted(s[0] for s in sent)
    steps = [b - a for a, b in zip(times, times[1:]) if b > a]
    hold = statistics.median(steps) if steps else 0.25
    tmax = max([s[0] for s in sent] + [g[0] for g in got], default=0.0) + hold
    xmax = max(tmax, 1.0)
    xstep = nice_step(xmax, 12)
    xmax = math.ceil(xmax / xstep - 1e-9) * xstep

    panel_h, hist_h = 200, 170
    y_power, y_cad = 110, 110 + panel_h + 50
    y_hist = y_cad + panel_h + 95
    height = y_hist + hist_h + 55
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
           f'viewBox="0 0 {WIDTH} {height}" font-family="sans-serif" font-size="12">',
           "<title>kolvarin demo ride: power and cadence as the trainer sent them and as the "
           "app got them, and the latency</title>",
           f'<rect width="{WIDTH}" height="{height}" fill="#fff"/>',
           f'<text x="{LEFT}" y="28" font-size="17" font-weight="bold">The demo ride: what the '
           "trainer sent and what the app got</text>"]
    lat = sorted(latencies_ms)
    figures = f"{len(sent)} pages sent, {len(got)} notifications received"
    if lat:
        figures += (f", latency median {_num(statistics.median(lat))} ms, "
                    f"p99 {_num(percentile(lat, 0.99))} ms")
    out.append(f'<text x="{LEFT}" y="48" fill="#555">{escape(figures)}</text>')
    _legend(out, LEFT, 76, [("the trainer sent (ANT+)", TRAINER_STYLE),
                            ("the app got (BLE)", APP_STYLE)])

    for y0, key, sid, unit in ((y_power, 1, "power", "power (W)"),
                               (y_cad, 2, "cadence", "cadence (rpm)")):
        vmax = max([s[key] or 0 for s in sent] + [g[key] or 0 for g in got], default=0)
        top, ystep = nice_top(max(vmax, 1))
        box = _Box(y0, panel_h, xmax, top)
        _axes(out, box, xstep, ystep, unit, "ride time (s)" if key == 2 else "")
        _series(out, box, f"{sid}-trainer", f"{sid} the trainer sent",
                [(s[0], s[key]) for s in sent], TRAINER_STYLE, hold)
        _series(out, box, f"{sid}-app", f"{sid} the app got", [(g[0], g[key]) for g in got],
                APP_STYLE, hold)
    out.append(f'<text x="{LEFT}" y="{y_hist - 28}" font-size="14" font-weight="bold">'
               "Latency, from the stick's send to the app's receipt</text>")
    if lat:
        _histogram(out, y_hist, hist_h, lat)
    else:
        out.append(f'<text x="{LEFT}" y="{y_hist + 20}">no page reached the app</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def write_svg(path, sent, got, latencies_ms):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(ride_svg(sent, got, latencies_ms))
    os.replace(tmp, path)


if __name__ == "__main__":
    if sys.argv[1:] == ["--want-color"]:
        sys.exit(0 if want_color(sys.stdout) else 1)
    sys.exit(__doc__)
