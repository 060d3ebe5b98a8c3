#!/usr/bin/env python3
"""bench/report.py, the goals table of `./run bench`, run as `./run bench` runs it on small
result files in the layout Google Benchmark writes with --benchmark_out_format=json.

usage: report_test.py SOURCE_DIR
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
REPORT = os.path.join(SOURCE, "bench", "report.py")


def run(name, time, unit="ns", **extra):
    return dict({"name": name, "run_name": name, "run_type": "iteration", "iterations": 10,
                 "real_time": time, "cpu_time": time, "time_unit": unit}, **extra)


def aggregate(name, which, time, unit="ns"):
    return {"name": f"{name}_{which}", "run_name": name, "run_type": "aggregate", "aggregate_name": which,
            "iterations": 3, "real_time": time, "cpu_time": time, "time_unit": unit}


class Report(unittest.TestCase):
    def report(self, results, goals, *flags):
        """(rows keyed by operation, summary line, exit status, stderr)."""
        with tempfile.TemporaryDirectory() as d:
            for binary, entries in results.items():
                with open(os.path.join(d, binary + ".json"), "w", encoding="utf-8") as f:
                    if isinstance(entries, str):
                        f.write(entries)
                    else:
                        json.dump({"context": {}, "benchmarks": entries}, f)
            goals_path = os.path.join(d, "goals.json")
            with open(goals_path, "w", encoding="utf-8") as f:
                json.dump({"goals": goals}, f)
            p = subprocess.run([sys.executable, REPORT, d, goals_path, *flags], capture_output=True, text=True)
        lines = p.stdout.splitlines()
        rows = {}
        if len(lines) >= 3:
            self.assertEqual(re.split(r"\s{2,}", lines[0].strip()),
                             ["operation", "Morvell", "OpenSSL", "ratio", "goal", "met"])
            for line in lines[2:-1]:
                cells = re.split(r"\s{2,}", line.strip())
                rows[cells[0]] = cells[1:]
        return rows, (lines[-1] if lines else ""), p.returncode, p.stderr

    def test_ratio_and_bound_goals(self):
        # Times in different units compare as times; a ratio is ours ÷ theirs, met when at most
        # the goal; a bound is met when the time is at most it, in ms.
        results = {
            "signing": [run("Ours/1024", 900, "us"), run("Theirs/1024", 1_000_000, "ns"),
                        run("Slow", 2.5, "ms"), run("Fast", 0.0012, "s")],
            "cli": [run("Sign/1024/real_time", 20, "ms", morvell_ms=6.0, openssl_ms=5.0)],
        }
        cases = [  # operation, goal, Morvell, OpenSSL, ratio, met
            ("faster", {"ours": "signing:Ours/1024", "theirs": "signing:Theirs/1024", "ratio_at_most": 1.0},
             "900.0 µs", "1.00 ms", "0.90", "yes"),
            ("not fast enough", {"ours": "signing:Ours/1024", "theirs": "signing:Theirs/1024", "ratio_at_most": 0.8},
             "900.0 µs", "1.00 ms", "0.90", "NO"),
            ("counters", {"ours": "cli:Sign/1024/real_time#morvell_ms",
                          "theirs": "cli:Sign/1024/real_time#openssl_ms", "ratio_at_most": 0.7},
             "6.00 ms", "5.00 ms", "1.20", "NO"),
            ("bound missed", {"ours": "signing:Slow", "at_most_ms": 2}, "2.50 ms", "—", "—", "NO"),
            ("bound met", {"ours": "signing:Fast", "at_most_ms": 2}, "1.20 ms", "—", "—", "yes"),
        ]
        goals = [dict(g, operation=op) for op, g, *_ in cases]
        rows, summary, status, _ = self.report(results, goals)
        self.assertEqual(status, 0)
        for op, _, ours, theirs, ratio, met in cases:
            with self.subTest(op):
                self.assertEqual(rows[op][0:3] + rows[op][-1:], [ours, theirs, ratio, met])
        self.assertEqual(summary, "2 of 5 goals met, 3 missed")

    def test_results_that_cannot_be_judged(self):
        # A case that failed, one that never ran and a binary that wrote nothing are no result,
        # never met; --strict makes them fail the run.
        results = {"store": [run("Lookup/10000", 1e6, error_occurred=True, error_message="store is empty"),
                             run("Lookup/1000", 1e5)]}
        goals = [
            {"operation": "failed", "ours": "store:Lookup/10000", "at_most_ms": 2},
            {"operation": "filtered out", "ours": "store:Lookup/100000", "at_most_ms": 5},
            {"operation": "no binary", "ours": "control:Lookup/10000", "theirs": "control:Startup",
             "ratio_at_most": 1.2},
            {"operation": "no counter", "ours": "store:Lookup/1000#morvell_ms", "at_most_ms": 5},
            {"operation": "ran", "ours": "store:Lookup/1000", "at_most_ms": 2},
        ]
        rows, summary, status, _ = self.report(results, goals)
        self.assertEqual(status, 0)
        self.assertTrue(rows["failed"][0].startswith("error: store is empty"), rows["failed"])
        self.assertEqual(rows["filtered out"][0], "not run")
        self.assertEqual(rows["no binary"][0], "not run")
        self.assertEqual(rows["no counter"][0], "no morvell_ms")
        for op in ("failed", "filtered out", "no binary", "no counter"):
            self.assertEqual(rows[op][-1], "—", op)
        self.assertEqual(rows["ran"][-1], "yes")
        self.assertEqual(summary, "1 of 5 goals met, 4 without a result")
        self.assertEqual(self.report(results, goals, "--strict")[2], 1)
        self.assertEqual(self.report(results, goals[-1:], "--strict")[2], 0)

    def test_repetitions_take_the_median(self):
        # With --benchmark_repetitions the median aggregate stands for the case, not the mean of
        # its runs (one slow run would otherwise miss the goal).
        entries = [run("Sign", 1e6), run("Sign", 1e6), run("Sign", 9e6),
                   aggregate("Sign", "mean", 3.67e6), aggregate("Sign", "median", 1e6)]
        rows, _, _, _ = self.report({"signing": entries},
                                    [{"operation": "sign", "ours": "signing:Sign", "at_most_ms": 2}])
        self.assertEqual(rows["sign"][0], "1.00 ms")
        self.assertEqual(rows["sign"][-1], "yes")

    def test_every_case_within_its_bound(self):
        ok = [run("A/iterations:1/manual_time", 5, "ms", within_bound=1),
              run("B/iterations:1/manual_time", 5, "ms", within_bound=1)]
        one_over = ok[:1] + [run("B/iterations:1/manual_time", 5, "ms", within_bound=0)]
        failed = ok[:1] + [run("B/iterations:1/manual_time", 5, "ms", within_bound=1, error_occurred=True)]
        goal = [{"operation": "limits", "all": "limits:*#within_bound", "at_least": 1}]
        for label, entries, shown, met in [("all", ok, "2 of 2", "yes"), ("one over", one_over, "1 of 2", "NO"),
                                           ("one failed", failed, "1 of 2", "NO")]:
            with self.subTest(label):
                rows, _, _, _ = self.report({"limits": entries}, goal)
                self.assertEqual([rows["limits"][0], rows["limits"][-1]], [shown, met])

    def test_bad_input(self):
        # A half-written result file and a goals file that names no binary are errors of their
        # own, not a table that looks complete.
        goal = [{"operation": "x", "ours": "signing:Sign", "at_most_ms": 2}]
        _, _, status, err = self.report({"signing": '{"benchmarks": [{"name": '}, goal)
        self.assertEqual(status, 2)
        self.assertIn("signing.json could not be read", err)
        _, _, status, err = self.report({}, [{"operation": "x", "ours": "Sign", "at_most_ms": 2}])
        self.assertEqual(status, 2)
        self.assertIn("NAME:case", err)

    def test_project_goals_are_well_formed(self):
        # The goals ./run bench uses: each one makes a row, none of them met without results.
        with open(os.path.join(SOURCE, "bench", "goals.json"), encoding="utf-8") as f:
            goals = json.load(f)["goals"]
        with tempfile.TemporaryDirectory() as d:
            p = subprocess.run([sys.executable, REPORT, d], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        self.assertEqual([re.split(r"\s{2,}", l.strip())[0] for l in lines[2:-1]],
                         [g["operation"] for g in goals])
        self.assertTrue(all(re.split(r"\s{2,}", l.strip())[1] == "not run" for l in lines[2:-1]))
        self.assertEqual(lines[-1], f"0 of {len(goals)} goals met, {len(goals)} without a result")


if __name__ == "__main__":
    unittest.main()
