#!/usr/bin/env python3
"""The goals table of `./run bench`: one row per goal, from the benchmarks' JSON output.

    bench/report.py RESULTS_DIR [GOALS_JSON]

RESULTS_DIR holds one NAME.json per benchmark binary (bench_NAME), written with
--benchmark_out=… --benchmark_out_format=json. GOALS_JSON (default bench/goals.json beside this
script) lists the goals; each names its measurement as "NAME:benchmark" or
"NAME:benchmark#counter" and compares it either with another measurement (the ratio ours ÷
theirs, times or counters, at most "ratio_at_most") or with a bound ("at_most_ms"). A case name
with "*" stands for every case of that binary that has the counter ("all": each must reach
"at_least").

Prints: operation, Morvell, OpenSSL (or the bound's reference), ratio, goal, met. Exits 0 when
the table could be made, 1 when a goal is not met or has no result and --strict is given, 2 on
unreadable input.
"""
import fnmatch
import json
import math
import os
import sys

TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


class Results:
    def __init__(self, directory):
        self.runs = {}  # binary → list of benchmark entries
        self.unreadable = []
        if not os.path.isdir(directory):
            return
        for entry in sorted(os.listdir(directory)):
            if not entry.endswith(".json"):
                continue
            path = os.path.join(directory, entry)
            try:
                with open(path, encoding="utf-8") as f:
                    self.runs[entry[:-5]] = json.load(f).get("benchmarks", [])
            except (OSError, ValueError, AttributeError):
                self.unreadable.append(entry)

    def entries(self, binary, case):
        """The entries of a case: its median aggregate when repeated, else its iterations."""
        runs = [b for b in self.runs.get(binary, []) if b.get("run_name", b.get("name")) == case]
        median = [b for b in runs if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"]
        if median:
            return median
        return [b for b in runs if b.get("run_type", "iteration") == "iteration"]

    def cases(self, binary, pattern):
        seen = []
        for b in self.runs.get(binary, []):
            name = b.get("run_name", b.get("name", ""))
            if fnmatch.fnmatchcase(name, pattern) and name not in seen:
                seen.append(name)
        return seen


class Missing(Exception):
    """A measurement that has no usable result; its text goes into the table."""


def split(ref):
    binary, _, rest = ref.partition(":")
    case, _, counter = rest.partition("#")
    if not binary or not case:
        raise ValueError(f"a measurement is NAME:case[#counter], not {ref!r}")
    return binary, case, counter


def measure(results, ref):
    """The value of ref: a time in ms, or the counter's value (cli's *_ms counters are ms)."""
    binary, case, counter = split(ref)
    if binary not in results.runs:
        raise Missing("not run")
    entries = results.entries(binary, case)
    if not entries:
        raise Missing("not run")
    if any(e.get("error_occurred") for e in entries):
        raise Missing("error: " + str(entries[0].get("error_message", "")).strip()[:40])
    values = []
    for e in entries:
        if counter:
            if counter not in e:
                raise Missing(f"no {counter}")
            values.append(float(e[counter]))
        else:
            unit = e.get("time_unit", "ns")
            if unit not in TO_MS or "real_time" not in e:
                raise Missing("no time")
            values.append(float(e["real_time"]) * TO_MS[unit])
    value = sum(values) / len(values)
    if not math.isfinite(value):
        raise Missing("no time")
    return value


def ms(value):
    if value >= 100:
        return f"{value:.0f} ms"
    if value >= 1:
        return f"{value:.2f} ms"
    return f"{value * 1000:.1f} µs"


def number(value):
    return f"{value:g}"


def default_goal(goal):
    if "all" in goal:
        return f"each {split(goal['all'])[2]} ≥ {number(float(goal['at_least']))}"
    if "at_most_ms" in goal:
        return f"≤ {number(float(goal['at_most_ms']))} ms"
    return f"ratio ≤ {float(goal['ratio_at_most']):.1f}"


def evaluate(results, goal):
    """One row: (operation, morvell, openssl, ratio, goal, met); met is True, False or None."""
    op = goal["operation"]
    text = goal.get("goal", default_goal(goal))
    try:
        if "all" in goal:
            binary, pattern, counter = split(goal["all"])
            floor = float(goal["at_least"])
            if binary not in results.runs:
                raise Missing("not run")
            cases = results.cases(binary, pattern)
            if not cases:
                raise Missing("not run")
            bad = []
            for c in cases:
                try:
                    if measure(results, f"{binary}:{c}#{counter}") < floor:
                        bad.append(c)
                except Missing:
                    bad.append(c)
            good = len(cases) - len(bad)
            return (op, f"{good} of {len(cases)}", "—", "—", text, not bad)
        ours = measure(results, goal["ours"])
        timed = "#" not in goal["ours"] or goal["ours"].endswith("_ms")
        show = ms if timed else number
        if "at_most_ms" in goal:
            bound = float(goal["at_most_ms"])
            return (op, show(ours), "—", "—", text, ours <= bound)
        theirs = measure(results, goal["theirs"])
        if theirs <= 0:
            raise Missing("no time")
        ratio = ours / theirs
        limit = float(goal["ratio_at_most"])
        return (op, show(ours), show(theirs), f"{ratio:.2f}", text, ratio <= limit)
    except Missing as m:
        return (op, str(m), "—", "—", text, None)


def table(rows):
    head = ("operation", "Morvell", "OpenSSL", "ratio", "goal", "met")
    cells = [head] + [r[:5] + ({True: "yes", False: "NO", None: "—"}[r[5]],) for r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(head))]
    lines = []
    for n, c in enumerate(cells):
        lines.append("  ".join(v.ljust(w) if i in (0, 4, 5) else v.rjust(w)
                               for i, (v, w) in enumerate(zip(c, widths))).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def main(argv):
    args = [a for a in argv[1:] if a != "--strict"]
    strict = len(args) != len(argv) - 1
    if not args or len(args) > 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    goals_path = args[1] if len(args) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                          "goals.json")
    try:
        with open(goals_path, encoding="utf-8") as f:
            goals = json.load(f)["goals"]
        if not isinstance(goals, list):
            raise ValueError("goals is not a list")
        results = Results(args[0])
        rows = [evaluate(results, g) for g in goals]
    except (OSError, ValueError, KeyError, TypeError) as e:
        print(f"report: {goals_path}: {e}", file=sys.stderr)
        return 2
    print(table(rows))
    met = sum(1 for r in rows if r[5] is True)
    missed = sum(1 for r in rows if r[5] is False)
    absent = len(rows) - met - missed
    summary = f"{met} of {len(rows)} goals met"
    if missed:
        summary += f", {missed} missed"
    if absent:
        summary += f", {absent} without a result"
    print(summary)
    for name in results.unreadable:
        print(f"report: {name} could not be read", file=sys.stderr)
    if results.unreadable:
        return 2
    return 1 if strict and (missed or absent) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
