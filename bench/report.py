#!/usr/bin/env python3
"""Runs the benchmarks and prints one Markdown report: the data path without a
bus, one notification on a private bus beside a bare sd-bus emit, the
ceiling, and the whole program at 4 Hz beside the floor program (the least a
one-thread program does per page) and a Python peripheral, with the targets
each figure is held to. Figures only: nothing here fails on a target."""

import argparse
import json
import os
import platform
import subprocess
import sys


def run_bench(path, min_time):
    out = subprocess.run([path, f"--benchmark_min_time={min_time}", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    return {b["name"].split("/")[0] + ("/" + b["name"].split("/")[1] if "device:" in b["name"] else ""): b
            for b in json.loads(out)["benchmarks"]}


def footprint(source, build, seconds, idle):
    cmd = [os.path.join(source, "bench/footprint/run"), "--seconds", str(seconds),
           "--idle-seconds", str(idle), "--bridge", os.path.join(build, "kolvarin"),
           "--fake-usb", os.path.join(build, "bench/footprint/libfake_stick_usb.so"),
           "--bare-emit", os.path.join(build, "bench/footprint/bare_emit"),
           "--floor", os.path.join(build, "bench/footprint/floor")]
    text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 5 and cells[0] not in ("measure", "---"):
            rows[cells[0]] = cells[1:]
    return text, rows


def number(text):
    """The first number of a cell ("1.00 (0.02)" reads as 1.0)."""
    try:
        return float(text.split()[0].replace(",", ""))
    except (ValueError, IndexError):
        return float("nan")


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
    return f"{a / b:.2f} ×" if b > 0 else "n/a"


def verdict(ok):
    return "met" if ok else "**missed**"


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

    data = run_bench(os.path.join(bench, "data_path_bench"), args.min_time)
    note = run_bench(os.path.join(bench, "notification_bench"), args.min_time)
    text, rows = footprint(source, args.build, args.seconds, args.idle_seconds)

    cpu = os.popen("grep -m1 'model name' /proc/cpuinfo").read().split(":")[-1].strip()
    print(f"Machine: {cpu}, {os.cpu_count()} cores, Linux {platform.release()}\n")

    page = data["PowerPageFromUsbBytesToPayload/device:0"]
    ours = note["OneNotificationOurPath"]
    bare = note["OneNotificationBarePath"]
    ceiling_ours = note["SustainedNotificationsOurPath"]
    ceiling_bare = note["SustainedNotificationsBarePath"]
    print("## Data path and one notification (Google Benchmark, private dbus-daemon)\n")
    print("| measure | ours | bare sd-bus emit |")
    print("|---|---:|---:|")
    print(f"| one page, USB bytes in to the 8-byte value out (ns) | {page['real_time']:.0f} | — |")
    print(f"| heap allocations per page | {page['allocs/page']:.2f} | — |")
    for label, key in (("CPU per notification, process (µs)", "process_cpu_us"),
                       ("wall per notification, median (µs)", "wall_p50_us"),
                       ("wall per notification, p99 (µs)", "wall_p99_us"),
                       ("heap allocations per notification", "allocs")):
        print(f"| {label} | {ours[key]:.2f} | {bare[key]:.2f} |")
    print(f"| ceiling, notifications/s for 2 s | {ceiling_ours['items_per_second']:.0f} "
          f"| {ceiling_bare['items_per_second']:.0f} |\n")

    print("## The whole program at 4 Hz (footprint run)\n")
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
    print(f"| CPU per notification, scheduler run time (µs) | {bridge_cpu:.1f} | {floor_cpu:.1f} "
          f"| {times(bridge_cpu, floor_cpu)} | |")
    print(f"| the same, page by page (median of the pairs) | | | {median:.2f} × "
          f"| ≤ 1.15 × the floor: {verdict(median <= 1.15)} |")
    print(f"| context switches per notification | {bridge_switches:.2f} | {floor_switches:.2f} "
          f"| {times(bridge_switches, floor_switches)} | |")
    calls = rows.get("system calls per page (strace)", ["not measured"] * 2)[:2]
    bridge_calls, floor_calls = (number(x) for x in calls)
    if bridge_calls == bridge_calls and floor_calls == floor_calls:  # both measured
        print(f"| system calls per page (strace) | {bridge_calls:g} | {floor_calls:g} "
              f"| {times(bridge_calls, floor_calls)} | |")
    else:
        print(f"| system calls per page (strace) | {calls[0]} | {calls[1]} | — | |")
    print()
    for line in text.splitlines():
        if line.startswith(("System calls per page, ", "CPU (run time)")):
            print(f"- {line}")
    e2e = args.e2e_results or os.path.join(args.build, "tests", "e2e", "results")
    print(f"- {real_libusb_calls(e2e)}")
    print()

    print("## Targets\n")
    print("| target | figure | |")
    print("|---|---|---|")
    print(f"| CPU per notification ≤ 1.15 × the floor program (whole program, 4 Hz, page by "
          f"page) | {median:.2f} × | {verdict(median <= 1.15)} |")
    print(f"| CPU per notification ≤ 1.5 × bare emit (whole program, 4 Hz) | "
          f"{to_bare:.2f} × | {verdict(to_bare <= 1.5)} |")
    print(f"| CPU per notification ≤ 1.5 × bare emit (one notification) | "
          f"{ours['process_cpu_us'] / bare['process_cpu_us']:.2f} × | "
          f"{verdict(ours['process_cpu_us'] <= 1.5 * bare['process_cpu_us'])} |")
    print(f"| CPU per notification ≤ 1/4 of the Python peripheral's | "
          f"{to_python:.2f} × | {verdict(to_python <= 0.25)} |")
    print(f"| wake-ups per second with no traffic = 0 | {idle:g} | {verdict(idle == 0)} |")
    print(f"| context switches per page ≤ 2 | {switches:g} | {verdict(switches <= 2)} |")
    print(f"| peak RSS ≤ 4 MiB (less the fake stick's own library) | {(rss - fake) / 1024:.2f} MiB "
          f"({rss / 1024:.2f} with it) | {verdict(rss - fake <= 4096)} |")
    print(f"| threads ≤ 2 | {threads:g} | {verdict(threads <= 2)} |")
    print(f"| ceiling ≥ 50,000 notifications/s | {ceiling_ours['items_per_second']:.0f} | "
          f"{verdict(ceiling_ours['items_per_second'] >= 50000)} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
