#!/usr/bin/env python3
"""The report of scripts/bench over benchmark programs that stand in for the
real ones: each writes what Google Benchmark writes, skipped cases among them.
A case that skipped, a program that crashed or wrote no results, and a
footprint run that failed each leave a whole report with the reason in it and
status 1, never a traceback."""

import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import report  # noqa: E402


def case(name, **counters):
    """A case as Google Benchmark 1.7 writes it in JSON."""
    return dict({"name": name, "run_name": name, "run_type": "iteration", "repetitions": 1,
                 "threads": 1, "iterations": 1000, "real_time": 800.0, "cpu_time": 790.0,
                 "time_unit": "ns"}, **counters)


def skipped(name, message, key="error_occurred"):
    """A case that skipped: no counters, the message instead."""
    return {"name": name, "run_name": name, "run_type": "iteration", "repetitions": 1,
            "threads": 1, key: True, "error_message": message, "iterations": 0,
            "real_time": 0.0, "cpu_time": 0.0, "time_unit": "ns"}


DATA = [case("PowerPageFromUsbBytesToPayload/device:0/real_time", **{"allocs/page": 0.0}),
        case("HeartRatePageFromUsbBytesToValue/real_time", **{"allocs/page": 0.0})]
NOTE = {
    "OneNotificationOurPath": case("OneNotificationOurPath/real_time", process_cpu_us=9.5,
                                   wall_p50_us=8.0, wall_p99_us=20.0, allocs=0.0),
    "OneNotificationBarePath": case("OneNotificationBarePath/real_time", process_cpu_us=8.0,
                                    wall_p50_us=7.0, wall_p99_us=18.0, allocs=0.0),
    "SustainedNotificationsOurPath": case("SustainedNotificationsOurPath/iterations:1/real_time",
                                          process_cpu_us=6.0, items_per_second=90000.0),
    "SustainedNotificationsBarePath": case(
        "SustainedNotificationsBarePath/iterations:1/real_time", process_cpu_us=7.0,
        items_per_second=80000.0),
}

FOOTPRINT = """Machine: a test machine

| measure | bridge | floor program | Python peripheral | bare sd-bus emit |
|---|---:|---:|---:|---:|
| notifications counted | 12 | 12 | 3 | 3 |
| CPU per notification, run time (µs) | 110.0 | 100.0 | 400.0 | 90.0 |
| context switches per notification (and preemptions) | 2.00 (0.00) | 2.00 (0.00) | 1.67 (0.00) | 1.67 (0.00) |
| wake-ups per second idle | 0.0 | 0.0 | 0.0 | 0.0 |
| peak RSS, VmHWM (KiB) | 4080 | 3396 | 19968 | 3040 |
| of it, the fake stick's library (KiB) | 204 | 204 | 0 | 0 |
| threads | 1 | 1 | 1 | 1 |
| system calls per page (strace) | 8.0 | 8.0 | — | — |

The bridge and the floor program: 3s, page by page at 4 Hz, the floor's pages half a period after the bridge's, both on CPU 3; the others: 0.75s, all four at once.
System calls per page, bridge: writev 2, read 1

CPU (run time) bridge/floor, page by page: median 1.09, quartiles 1.02–1.17, min–max 0.90–1.40 over 12 pairs; of the totals per notification 1.10 (target ≤ 1.15)
CPU (run time) per notification, all four at once: bridge 110.0 µs, bridge/bare 1.22, bridge/Python 0.28
"""

def results(cases):
    return json.dumps({"context": {}, "benchmarks": cases})


class Build:
    """A build tree whose benchmark programs write the given output and end
    with the given shell command; it has no program, so the footprint run fails."""

    def __init__(self, data, note):
        self.programs = (("data_path_bench", data), ("notification_bench", note))

    def report(self):
        with tempfile.TemporaryDirectory(prefix="bridge-report-test-") as build:
            os.mkdir(os.path.join(build, "bench"))
            for name, (out, end) in self.programs:
                path = os.path.join(build, "bench", name)
                with open(path, "w") as f:
                    f.write("#!/bin/sh\ncat <<'EOF'\n%s\nEOF\n%s\n" % (out, end))
                os.chmod(path, 0o755)
            return subprocess.run([sys.executable, os.path.join(HERE, "report.py"),
                                   "--build", build, "--seconds", "1", "--idle-seconds", "1"],
                                  capture_output=True, text=True)


class ReportOfWhatDidNotRun(unittest.TestCase):
    def test_each_failure_is_shown_with_its_reason(self):
        fine = (results(DATA), "exit 0")
        # (what, notification bench output and end, lines the report must hold)
        table = [
            ("the set-up failed: every case skipped",
             (results([skipped(c["name"], "the BlueZ stand-in did not subscribe")
                       for c in NOTE.values()]), "exit 0"),
             ["- OneNotificationOurPath skipped: the BlueZ stand-in did not subscribe",
              "- SustainedNotificationsBarePath skipped: "
              "the BlueZ stand-in did not subscribe",
              "| CPU per notification, process (µs) | not measured | not measured |",
              "| ceiling, notifications/s for 2 s | not measured | not measured |",
              "| CPU per notification ≤ 1.5 × bare emit (one notification) "
              "| n/a | not measured |",
              "| ceiling ≥ 50,000 notifications/s | not measured | not measured |"]),
            ("one case skipped after it ran",
             (results([NOTE["OneNotificationOurPath"], NOTE["OneNotificationBarePath"],
                       skipped(NOTE["SustainedNotificationsOurPath"]["name"],
                               "a notification failed: No buffer space available"),
                       NOTE["SustainedNotificationsBarePath"]]), "exit 0"),
             ["- SustainedNotificationsOurPath skipped: "
              "a notification failed: No buffer space available",
              "| CPU per notification, process (µs) | 9.50 | 8.00 |",
              "| ceiling, notifications/s for 2 s | not measured | 80000 |",
              "| CPU per notification ≤ 1.5 × bare emit (one notification) | 1.19 × | met |"]),
            ("a case skipped with a message, as newer versions mark it",
             (results([skipped(c["name"], "no adapter", key="skipped") for c in NOTE.values()]),
              "exit 0"),
             ["- OneNotificationBarePath skipped: no adapter"]),
            ("the program crashed",
             ("", "kill -SEGV $$"),
             ["- notification_bench skipped: failed: killed by signal 11",
              "| wall per notification, p99 (µs) | not measured | not measured |"]),
            ("the program wrote no results",
             ("Segmentation fault", "exit 0"),
             ["- notification_bench skipped: wrote no benchmark results"]),
        ]
        for what, note, expected in table:
            with self.subTest(what):
                done = Build(fine, note).report()
                self.assertNotIn("Traceback", done.stderr)
                self.assertEqual(done.returncode, 1, done.stderr)
                lines = done.stdout.splitlines()
                for line in expected:
                    self.assertIn(line, lines)
                # The data path ran, and the footprint run failed for want of the program.
                self.assertIn("| heap allocations per page | 0.00 | — |", lines)
                self.assertTrue(any(x.startswith("Not measured: ") and "kolvarin" in x
                                    for x in lines), done.stdout)
                self.assertIn("| threads ≤ 2 | not measured | not measured |", lines)
                self.assertIn("not everything was measured", done.stderr)

    def test_everything_measured_has_a_figure_and_a_verdict_everywhere(self):
        out = io.StringIO()
        with tempfile.TemporaryDirectory(prefix="bridge-report-test-") as e2e, \
                contextlib.redirect_stdout(out):
            # What the end-to-end guest's syscalls scenario leaves.
            with open(os.path.join(e2e, "syscalls.json"), "w") as f:
                json.dump({"checks": [], "metrics": {
                    "bridge_syscalls_per_page": 13, "floor_syscalls_per_page": 13,
                    "bridge_syscalls_by_name": {"ioctl": 4, "write": 2},
                    "floor_syscalls_by_name": {"ioctl": 4, "write": 2}}}, f)
            report.report({report.case_name(c["name"]): c for c in DATA}, {
                report.case_name(c["name"]): c for c in NOTE.values()}, [], FOOTPRINT,
                report.footprint_rows(FOOTPRINT), None, e2e)
        lines = out.getvalue().splitlines()
        self.assertNotIn("not measured", out.getvalue())
        self.assertNotIn("skipped", out.getvalue())
        for line in ("| one page, USB bytes in to the 8-byte value out (ns) | 800 | — |",
                     "| ceiling, notifications/s for 2 s | 90000 | 80000 |",
                     "| CPU per notification ≤ 1.15 × the floor program (whole program, 4 Hz, "
                     "page by page) | 1.09 × | met |",
                     "| the same, page by page (median of the pairs) | | | 1.09 × "
                     "| ≤ 1.15 × the floor: met |",
                     "| CPU per notification ≤ 1.5 × bare emit (whole program, 4 Hz) "
                     "| 1.22 × | met |",
                     "| CPU per notification ≤ 1/4 of the Python peripheral's | 0.28 × "
                     "| **missed** |",
                     "| peak RSS ≤ 4 MiB (less the fake stick's own library) "
                     "| 3.79 MiB (3.98 with it) | met |",
                     "| wake-ups per second with no traffic = 0 | 0 | met |",
                     "- System calls per page, bridge: writev 2, read 1",
                     "- System calls per page with the real libusb (end-to-end guest, strace): "
                     "bridge 13 (ioctl 4, write 2); floor program 13 (ioctl 4, write 2)"):
            self.assertIn(line, lines)


if __name__ == "__main__":
    unittest.main()
