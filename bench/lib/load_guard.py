#!/usr/bin/env python3
"""How busy the machine was around a bench run, and whether a figure may be
called "met".

A ratio measured on a busy machine says little: a separate reference process
(sqlite3, vips, curl) pays the load differently from a warm in-process call.
So every bench notes the load average (1, 5 and 15 minutes, /proc/loadavg) at
its start and at its end, and a figure that reaches its goal is called "met"
only when the 1-minute load stayed at or below the limit at both ends; above
it, the figure is "not judged (loaded)". A figure that misses its goal is
"not met" whatever the load.

The limit is a quarter of the processors (2 on 8), or OSTREL_BENCH_LOAD_LIMIT.

From Python (bench scripts put bench/lib on sys.path):

    import load_guard
    watch = load_guard.LoadWatch()          # load at the start
    ... run the bench ...
    watch.finish()                          # load at the end
    print(watch.text())                     # "load average 0.42 at start, ..."
    print(watch.verdict(ratio, goal=1.0))   # "met" / "not met" / "not judged (loaded …)"
    print(watch.figure_line("throughput ratio", r, 0.8, at_least=True))  # a floor
    out["load"] = watch.as_dict()

From a shell script:

    guard=bench/lib/load_guard.py
    load_start=$(python3 "$guard" now)
    ... run the bench ...
    python3 "$guard" report --start "$load_start" --figure "time ratio (ours / vips)" --value "$ratio" --goal 1.0

Or in one line at the start of a script's main: the load line is printed
when the script ends, and figures are judged on the way:

    watch = load_guard.watch_run()
    ...
    print(watch.figure_line("ratio ours / pyftpdlib", r, 0.8, at_least=True))

Around any program (the Google Benchmark programs of bench/*/):

    python3 bench/lib/load_guard.py run -- build/bench/patients/bench_patients_list
"""
import argparse
import atexit
import json
import os
import subprocess
import sys

ENV_LIMIT = "OSTREL_BENCH_LOAD_LIMIT"


def processors():
    return os.cpu_count() or 1


def default_limit():
    """The load average above which a figure is not judged."""
    text = os.environ.get(ENV_LIMIT, "").strip()
    if text:
        return float(text)
    return max(1.0, processors() / 4)


def load_now():
    """The 1, 5 and 15-minute load averages."""
    return tuple(os.getloadavg())


def parse_load(text):
    """Reads what `now` printed ("1.23 0.98 0.75") back."""
    parts = [float(x) for x in text.split()]
    if len(parts) != 3:
        raise ValueError(f"expected three load averages, got {text!r}")
    return tuple(parts)


def _fmt(x):
    return f"{x:.2f}"


class LoadWatch:
    """The load at the start of a run (on creation) and at its end (finish)."""

    def __init__(self, limit=None, start=None):
        self.limit = default_limit() if limit is None else float(limit)
        self.start = load_now() if start is None else tuple(start)
        self.end = None

    def finish(self):
        self.end = load_now()
        return self

    @property
    def highest(self):
        """The higher of the two 1-minute figures."""
        end = self.end if self.end is not None else self.start
        return max(self.start[0], end[0])

    @property
    def idle(self):
        return self.highest <= self.limit

    def text(self):
        end = self.end if self.end is not None else load_now()
        state = "idle" if max(self.start[0], end[0]) <= self.limit else "LOADED"
        return (f"load average {_fmt(self.start[0])} at start, {_fmt(end[0])} at end "
                f"(1/5/15 min: {' '.join(map(_fmt, self.start))} -> {' '.join(map(_fmt, end))}; "
                f"limit {self.limit:g} on {processors()} processors): {state}")

    def verdict(self, value, goal, at_least=False):
        """"met" when value <= goal (value >= goal with at_least) on an idle
        machine, "not met" when the goal is missed (under any load), "not
        judged (loaded …)" otherwise. The end load is read now when the run
        was not finished."""
        if self.end is None:
            self.finish()
        missed = value < goal if at_least else value > goal
        if missed:
            return "not met" if self.idle else f"not met (loaded: {_fmt(self.highest)} > {self.limit:g})"
        if not self.idle:
            return f"not judged (loaded: {_fmt(self.highest)} > {self.limit:g})"
        return "met"

    def figure_line(self, name, value, goal, unit="×", at_least=False):
        sign = "≥" if at_least else "≤"
        return f"{name}: {value:.2f}{unit} (goal {sign} {goal:g}{unit}) — {self.verdict(value, goal, at_least)}"

    def as_dict(self):
        return {
            "start": [round(x, 2) for x in self.start],
            "end": None if self.end is None else [round(x, 2) for x in self.end],
            "limit": self.limit,
            "processors": processors(),
            "idle": self.idle,
        }


def watch_run(limit=None, stream=None):
    """A LoadWatch started now; its load line is printed when the script ends."""
    watch = LoadWatch(limit)

    def done():
        if watch.end is None:
            watch.finish()
        print(f"[load] {watch.text()}", file=stream or sys.stdout, flush=True)

    atexit.register(done)
    return watch


def main(argv=None):
    ap = argparse.ArgumentParser(description="Load average around a bench run.")
    sub = ap.add_subparsers(dest="cmd", required=True)
    sub.add_parser("now", help="print the three load averages (the start of a run)")
    rep = sub.add_parser("report", help="print the load at start and end, and judge a figure")
    rep.add_argument("--start", required=True, help="what `now` printed at the start")
    rep.add_argument("--figure", default="ratio")
    rep.add_argument("--value", type=float)
    rep.add_argument("--goal", type=float)
    rep.add_argument("--unit", default="×")
    rep.add_argument("--at-least", action="store_true", help="the goal is a floor (a throughput)")
    rep.add_argument("--json", action="store_true", help="print the load as JSON too")
    run = sub.add_parser("run", help="run a program and print the load before and after it")
    run.add_argument("argv", nargs=argparse.REMAINDER)
    a = ap.parse_args(argv)

    if a.cmd == "now":
        print(" ".join(map(_fmt, load_now())))
        return 0
    if a.cmd == "report":
        watch = LoadWatch(start=parse_load(a.start)).finish()
        print(watch.text())
        if a.value is not None and a.goal is not None:
            print(watch.figure_line(a.figure, a.value, a.goal, a.unit, a.at_least))
        if a.json:
            print(json.dumps(watch.as_dict()))
        return 0
    args = a.argv[1:] if a.argv[:1] == ["--"] else a.argv
    if not args:
        ap.error("run: no program given")
    watch = LoadWatch()
    print(f"[load] start: {' '.join(map(_fmt, watch.start))}", flush=True)
    rc = subprocess.call(args)
    watch.finish()
    print(f"[load] {watch.text()}", flush=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
