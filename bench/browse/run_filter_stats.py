#!/usr/bin/env python3
"""`gallery_get_filter_stats` over 200,000 photos, quiet and loaded, with
sqlite3 reading the same rows beside it.

    bench/browse/run_filter_stats.py [--bench build/bench/browse/bench_browse] [--busy 4] [--repetitions 30]

The catalog is made once by bench_browse (kept for the runs that follow and
for sqlite3). Each pass runs, in turn:
  - bench_browse's `filter_stats_all` (the command through the dispatcher,
    as the page calls it: the photo counts kept with the connection, added
    up over the qualifying sessions), `filter_stats_kept_counted_again` (the
    first call: the photos counted again), `filter_stats_kept_after_edit`
    (after one photo of the 2,000-photo session changed: that session
    counted again), and the same statistics walked in a fixed number of
    slices without the kept counts: `one_walk` (on the caller's connection)
    and `four`;
  - sqlite3 alone walking the live photos' six columns in id order on the
    same covering index (the floor the walk cannot beat by much).
The loaded pass does the same while `--busy` processes spin at full load
(bench/lib/busy.py), started and stopped here. Times in ms (wall)."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import busy  # noqa: E402
import load_guard  # noqa: E402

WALK_SQL = ("SELECT p.id, p.session_id, p.pick_status, p.color_label, p.rating, p.label_id FROM photos p "
            "WHERE p.deleted_at IS NULL ORDER BY p.id;")


def run_bench(bench, catalog, repetitions):
    """Median and p95 (ms, wall) of the two filter_stats benchmarks (the
    bench reports its repetitions as aggregates: mean, median, p95...)."""
    env = dict(os.environ, OSTREL_BENCH_CATALOG=catalog, OSTREL_BENCH_REPETITIONS=str(repetitions))
    out = subprocess.run([bench, "--benchmark_filter=filter_stats", "--benchmark_format=json"],
                         env=env, capture_output=True, text=True, check=True)
    data = json.loads(out.stdout)
    times = {}
    for b in data["benchmarks"]:
        name = (b["run_name"].replace("call/", "").replace("filter_stats_slices/", "filter_stats_")
                .replace("filter_stats_kept/", "filter_stats_kept_").split("/")[0])
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") in ("median", "p95", "mean"):
            times.setdefault(name, {"n": repetitions})[b["aggregate_name"]] = round(b["real_time"], 1)
    if not times:
        raise SystemExit("bench_browse reported no filter_stats figures:\n" + out.stdout[:2000])
    return times


def run_sqlite(db, repetitions):
    times = []
    for _ in range(repetitions):
        t0 = time.monotonic()
        subprocess.run(["sqlite3", db, WALK_SQL], stdout=subprocess.DEVNULL, check=True)
        times.append((time.monotonic() - t0) * 1000)
    return summary(times)


def summary(values):
    v = sorted(values)
    return {"n": len(v), "median": round(statistics.median(v), 1),
            "p95": round(v[min(len(v) - 1, int(0.95 * len(v)))], 1), "min": round(v[0], 1)}


def one_pass(bench, catalog, repetitions):
    out = run_bench(bench, catalog, repetitions)
    out["sqlite3_walk"] = run_sqlite(os.path.join(catalog, "catalog", "catalog.db"), repetitions)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(HERE, "..", "..", "build", "bench", "browse", "bench_browse"))
    ap.add_argument("--busy", type=int, default=4)
    ap.add_argument("--repetitions", type=int, default=30)
    opts = ap.parse_args()
    watch = load_guard.watch_run()
    work = tempfile.mkdtemp(prefix="ostrel-bench-stats-")
    catalog = os.path.join(work, "cat")
    try:
        # Made once (about a minute), kept for the passes.
        subprocess.run([opts.bench, "--benchmark_filter=filter_stats_all"], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, OSTREL_BENCH_KEEP_CATALOG="1", OSTREL_BENCH_REPETITIONS="1",
                                TMPDIR=work))
        made = [d for d in os.listdir(work) if d != "cat"]
        shutil.move(os.path.join(work, made[0]), catalog)
        result = {"quiet": one_pass(opts.bench, catalog, opts.repetitions)}
        result["load_quiet"] = load_guard.LoadWatch(start=watch.start).finish().as_dict()
        if opts.busy:
            with busy.Busy(opts.busy):
                time.sleep(3)
                loaded = load_guard.LoadWatch()
                result["loaded"] = one_pass(opts.bench, catalog, opts.repetitions)
                result["loaded"]["busy_processes"] = opts.busy
                result["load_loaded"] = loaded.finish().as_dict()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result, indent=1))
    for name in ("quiet", "loaded"):
        r = result.get(name)
        if not r:
            continue
        cmd = r.get("filter_stats_all", {}).get("median")
        if cmd is not None:
            print(watch.figure_line(f"{name}: gallery_get_filter_stats median (ms)", cmd, 100, unit=" ms"))
            one = r.get("filter_stats_one_walk", {}).get("median")
            walk = r.get("sqlite3_walk", {}).get("median")
            four = r.get("filter_stats_four", {}).get("median")
            for kept in ("filter_stats_kept_counted_again", "filter_stats_kept_after_edit"):
                if r.get(kept, {}).get("median") is not None:
                    print(f"{name}: {kept} median {r[kept]['median']} ms")
            if one:
                print(f"{name}: command / one walk (medians) {cmd / one:.2f}")
            if one and four:
                print(f"{name}: four slices / one walk (medians) {four / one:.2f}")
            if walk:
                print(f"{name}: command / sqlite3 walk (medians) {cmd / walk:.2f}")


if __name__ == "__main__":
    main()
