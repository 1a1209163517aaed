#!/usr/bin/env python3
"""Runs the benchmarks and prints one Markdown report: the data path without a
bus, one notification on a private bus beside a bare sd-bus emit, the
ceiling, and the whole program at 4 Hz beside the floor program (the least a
one-thread program does per page) and a Python peripheral, with the targets
each figure is held to. Figures only: nothing here fails on a target. A
benchmark case that skipped is shown with its message and its figures as not
measured, as is a run that did not finish; the report then ends with status 1."""

import argparse
import json
import os
import platform
import subprocess
import sys


NOT_MEASURED = float("nan")


def case_name(name):
    parts = name.split("/")
    return parts[0] + ("/" + parts[1] if "device:" in name else "")


def failure(proc):
    """Why a program of the report ended with an error: its last line on
    standard error, else its status."""
    last = proc.stderr.strip().splitlines()[-1:]
    if last:
        return last[0]
    if proc.returncode < 0:
        return f"killed by signal {-proc.returncode}"
    return f"exit status {proc.returncode}"


def run_bench(path, min_time):
    """The cases of one benchmark program by name, and what did not run as
    (name, message): a case that skipped, or the program itself."""
    program = os.path.basename(path)
    try:
        proc = subprocess.run([path, f"--benchmark_min_time={min_time}",
                               "--benchmark_format=json"], capture_output=True, text=True)
    except OSError as e:
        return {}, [(program, f"did not start: {e.strerror}")]
    if proc.returncode != 0:
        return {}, [(program, f"failed: {failure(proc)}")]
    try:
        benchmarks = json.loads(proc.stdout)["benchmarks"]
    except (ValueError, KeyError, TypeError):
        return {}, [(program, "wrote no benchmark results")]
    cases, skipped = {}, []
    for b in benchmarks:
        # Google Benchmark marks a case that skipped and writes no counters for it.
        if b.get("error_occurred") or b.get("skipped"):
            skipped.append((case_name(b["name"]), b.get("error_message") or "no message"))
        else:
            cases[case_name(b["name"])] = b
    return cases, skipped


def figure(cases, name, key):
    """A figure of a case; NOT_MEASURED when the case or the figure is missing."""
    value = cases.get(name, {}).get(key)
    return float(value) if isinstance(value, (int, float)) else NOT_MEASURED


def footprint(source, build, seconds, idle):
    """The footprint run's table and its rows by measure, and why it did not
    run (None when it did)."""
    cmd = [os.path.join(source, "bench/footprint/run"), "--seconds", str(seconds),
           "--idle-seconds", str(idle), "--bridge", os.path.join(build, "kolvarin"),
           "--fake-usb", os.path.join(build, "bench/footprint/libfake_stick_usb.so"),
           "--bare-emit", os.path.join(build, "bench/footprint/bare_emit"),
           "--floor", os.path.join(build, "bench/footprint/floor")]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True)
    except OSError as e:
        return "", {}, f"did not start: {e.strerror}"
    if proc.returncode != 0:
        return "", {}, failure(proc)
    return proc.stdout, footprint_rows(proc.stdout), None


def footprint_rows(text):
    """The cells of the footprint table by measure."""
    rows = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 5 and cells[0] not in ("measure", "---"):
            rows[cells[0]] = cells[1:]
    return rows


def number(text):
    """The first number of a cell ("1.00 (0.02)" reads as 1.0)."""
    try:
        return float(text.split()[0].replace(",", ""))
    except (ValueError, IndexError):
        return float("nan")


def measured(*figures):
    return all(x == x for x in figures)  # NaN is not equal to itself


def shown(x, form):
    return format(x, form) if measured(x) else "not measured"


def real_libusb_calls(results):
    """The system calls per page with the real libusb, as the end-to-end guest's
    syscalls scenario counted them, if it ran."""
    try:
        with open(os.path.join(results, "syscalls.json")) as f:
            metrics = json.load(f)["metrics"]
    except (OSError, ValueError, KeyError):
        return ("System calls per page with the real libusb: not measured here (the end-to-end "
                "guest counts them: tests/e2e/run-e2e ... --only syscalls)")

    def said(who):
        n = metrics.get(f"{who}_syscalls_per_page")
        names = metrics.get(f"{who}_syscalls_by_name", {})
        return "not counted" if n is None else "%g (%s)" % (n, ", ".join(
            "%s %g" % (k, v) for k, v in names.items()))
    return ("System calls per page with the real libusb (end-to-end guest, strace): bridge %s; "
            "floor program %s" % (said("bridge"), said("floor")))


def times(a, b):
    return f"{a / b:.2f} ×" if measured(a, b) and b > 0 else "n/a"


def verdict(ok, *figures):
    if not measured(*figures):
        return "not measured"
    return "met" if ok else "**missed**"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def report(data, note, skipped, text, rows, footprint_failure, e2e_results):
    """Prints the report of what was measured."""
    print(f"Machine: {cpu_model()}, {os.cpu_count()} cores, Linux {platform.release()}\n")

    page = "PowerPageFromUsbBytesToPayload/device:0"
    ours, bare = "OneNotificationOurPath", "OneNotificationBarePath"
    ceiling_ours = figure(note, "SustainedNotificationsOurPath", "items_per_second")
    ceiling_bare = figure(note, "SustainedNotificationsBarePath", "items_per_second")
    print("## Data path and one notification (Google Benchmark, private dbus-daemon)\n")
    print("| measure | ours | bare sd-bus emit |")
    print("|---|---:|---:|")
    print(f"| one page, USB bytes in to the 8-byte value out (ns) "
          f"| {shown(figure(data, page, 'real_time'), '.0f')} | — |")
    print(f"| heap allocations per page "
          f"| {shown(figure(data, page, 'allocs/page'), '.2f')} | — |")
    strap_cpu = figure(data, "HeartRatePageFromUsbBytesToValue", "cpu_time")
    page_cpu = figure(data, page, "cpu_time")
    print(f"| one page of a followed heart-rate strap, USB bytes in to its value out (ns) "
          f"| {shown(strap_cpu, '.0f')} CPU, "
          f"{shown(figure(data, 'HeartRatePageFromUsbBytesToValue', 'allocs/page'), '.2f')} "
          f"allocations | — |")
    for label, key in (("CPU per notification, process (µs)", "process_cpu_us"),
                       ("wall per notification, median (µs)", "wall_p50_us"),
                       ("wall per notification, p99 (µs)", "wall_p99_us"),
                       ("heap allocations per notification", "allocs")):
        print(f"| {label} | {shown(figure(note, ours, key), '.2f')} "
              f"| {shown(figure(note, bare, key), '.2f')} |")
    print(f"| ceiling, notifications/s for 2 s | {shown(ceiling_ours, '.0f')} "
          f"| {shown(ceiling_bare, '.0f')} |\n")
    for name, message in skipped:
        print(f"- {name} skipped: {message}")
    if skipped:
        print()

    print("## The whole program at 4 Hz (footprint run)\n")
    if footprint_failure:
        print(f"Not measured: {footprint_failure}")
    body = text.split("\n", 1)[1] if text.startswith("Machine") else text
    # The system calls of each, call by call, and the ratios go with the floor below.
    kept = [x for x in body.strip("\n").splitlines()
            if not x.startswith(("System calls per page, ", "CPU (run time)"))]
    print("\n".join(kept).strip("\n"))
    print()
    paired = next((x for x in text.splitlines() if x.startswith("CPU (run time) bridge/floor")),
                  "")
    # "median 1.12, quartiles 1.05–1.20, min–max ...": the median is the figure.
    median = number(paired.split("median ", 1)[1].rstrip(",")) if "median " in paired else \
        float("nan")

    run_time = rows.get("CPU per notification, run time (µs)", ["nan"] * 4)
    bridge_cpu, floor_cpu = (number(x) for x in run_time[:2])
    # The peripherals' ratios come from the phase with all four at once.
    peers = next((x for x in text.splitlines() if x.startswith("CPU (run time) per notification, "
                                                               "all four")), "")

    def after(word):
        return number(peers.split(word, 1)[1].replace(",", " ")) if word in peers else \
            float("nan")
    to_bare, to_python = after("bridge/bare "), after("bridge/Python ")
    bridge_switches, floor_switches = (number(x) for x in rows.get(
        "context switches per notification (and preemptions)", ["nan"] * 2)[:2])
    switches = bridge_switches
    idle = number(rows.get("wake-ups per second idle", ["nan"])[0])
    rss = number(rows.get("peak RSS, VmHWM (KiB)", ["nan"])[0])
    fake = number(rows.get("of it, the fake stick's library (KiB)", ["0"])[0])
    threads = number(rows.get("threads", ["nan"])[0])
    print("## The bridge beside the floor (same run, same stick, same bus set-up)\n")
    print("The floor program does per page only what any correct one-thread program must: "
          "one sd-event loop over libusb's descriptors, one IN transfer submitted again from "
          "its completion, the broadcast framed and the power page decoded in place, one "
          "PropertiesChanged of the 8 bytes, the two log lines with one write(2) each.\n")
    print("| measure | bridge | floor program | bridge/floor | target |")
    print("|---|---:|---:|---:|---|")
    print(f"| CPU per notification, scheduler run time (µs) | {shown(bridge_cpu, '.1f')} "
          f"| {shown(floor_cpu, '.1f')} | {times(bridge_cpu, floor_cpu)} | |")
    print(f"| the same, page by page (median of the pairs) | | | {shown(median, '.2f')} × "
          f"| ≤ 1.15 × the floor: {verdict(median <= 1.15, median)} |")
    print(f"| context switches per notification | {shown(bridge_switches, '.2f')} "
          f"| {shown(floor_switches, '.2f')} | {times(bridge_switches, floor_switches)} | |")
    calls = rows.get("system calls per page (strace)", ["not measured"] * 2)[:2]
    bridge_calls, floor_calls = (number(x) for x in calls)
    if measured(bridge_calls, floor_calls):
        print(f"| system calls per page (strace) | {bridge_calls:g} | {floor_calls:g} "
              f"| {times(bridge_calls, floor_calls)} | |")
    else:
        print(f"| system calls per page (strace) | {calls[0]} | {calls[1]} | — | |")
    print()
    for line in text.splitlines():
        if line.startswith(("System calls per page, ", "CPU (run time)")):
            print(f"- {line}")
    print(f"- {real_libusb_calls(e2e_results)}")
    print()

    ours_cpu = figure(note, ours, "process_cpu_us")
    bare_note_cpu = figure(note, bare, "process_cpu_us")
    print("## Targets\n")
    print("| target | figure | |")
    print("|---|---|---|")
    print(f"| CPU per notification ≤ 1.15 × the floor program (whole program, 4 Hz, page by "
          f"page) | {shown(median, '.2f')} × | {verdict(median <= 1.15, median)} |")
    print(f"| CPU per notification ≤ 1.5 × bare emit (whole program, 4 Hz) | "
          f"{shown(to_bare, '.2f')} × | {verdict(to_bare <= 1.5, to_bare)} |")
    print(f"| CPU per notification ≤ 1.5 × bare emit (one notification) | "
          f"{times(ours_cpu, bare_note_cpu)} | "
          f"{verdict(ours_cpu <= 1.5 * bare_note_cpu, ours_cpu, bare_note_cpu)} |")
    print(f"| CPU per notification ≤ 1/4 of the Python peripheral's | "
          f"{shown(to_python, '.2f')} × | {verdict(to_python <= 0.25, to_python)} |")
    print(f"| CPU per page of a followed strap ≤ 1.10 × a power page's (data path) | "
          f"{times(strap_cpu, page_cpu)} | "
          f"{verdict(strap_cpu <= 1.10 * page_cpu, strap_cpu, page_cpu)} |")
    print(f"| wake-ups per second with no traffic = 0 | {shown(idle, 'g')} "
          f"| {verdict(idle == 0, idle)} |")
    print(f"| context switches per page ≤ 2 | {shown(switches, 'g')} "
          f"| {verdict(switches <= 2, switches)} |")
    rss_text = (f"{(rss - fake) / 1024:.2f} MiB ({rss / 1024:.2f} with it)" if measured(rss, fake)
                else "not measured")
    print(f"| peak RSS ≤ 4 MiB (less the fake stick's own library) | {rss_text} "
          f"| {verdict(rss - fake <= 4096, rss, fake)} |")
    print(f"| threads ≤ 2 | {shown(threads, 'g')} | {verdict(threads <= 2, threads)} |")
    print(f"| ceiling ≥ 50,000 notifications/s | {shown(ceiling_ours, '.0f')} | "
          f"{verdict(ceiling_ours >= 50000, ceiling_ours)} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=int, default=120)
    parser.add_argument("--idle-seconds", type=int, default=10)
    parser.add_argument("--min-time", default="1")
    parser.add_argument("--e2e-results", default=None,
                        help="results of tests/e2e/run-e2e --only syscalls (default: the "
                             "suite's, BUILD/tests/e2e/results)")
    args = parser.parse_args()
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bench = os.path.join(args.build, "bench")

    data, skipped = run_bench(os.path.join(bench, "data_path_bench"), args.min_time)
    note, note_skipped = run_bench(os.path.join(bench, "notification_bench"), args.min_time)
    skipped += note_skipped
    text, rows, footprint_failure = footprint(source, args.build, args.seconds,
                                              args.idle_seconds)
    report(data, note, skipped, text, rows, footprint_failure,
           args.e2e_results or os.path.join(args.build, "tests", "e2e", "results"))
    if skipped or footprint_failure:
        print(f"bench: not everything was measured ({len(skipped)} skipped"
              f"{', the footprint run failed' if footprint_failure else ''})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
