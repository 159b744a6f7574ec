#!/usr/bin/env python3
"""Hot-folder benchmark: photos dropped in a watched folder against the same
photos imported directly, and the cost of watching a large tree while idle.

usage: bench/hotfolder/bench_hotfolder.py [--binary build/ostrel] [--files 100] [--rounds 3] [--tree 10000] [--idle 60]

1. `--files` JPEGs of 12 MP (4000 x 3000), each with content of its own, are
   made once (cached in the work folder).
2. The application runs headless (`ostrel --headless`) on a new catalog with
   one patient and two sessions. A short round of each path (12 photos)
   runs first and is not counted, so that the program's one-time costs (the
   GPU pipelines built at the first import, the import threads and their
   memory set up) fall on neither path.
3. Hot folder: started on an empty folder for a new session; each photo
   is written into it (one write, then closed) one after another, as a
   tethering tool does. Per file: time from its last write (close) to its
   "hotfolder:file_complete" (its row is in catalog.db and the source gone);
   in all: from the first write to the last completion.
4. Direct: the same files imported into another new session by one call
   of `ingest_import_files` (acquisition method "hotfolder"), timed from
   the call to its answer.
   Steps 3 and 4 are repeated `--rounds` times, in turn hot folder first and
   direct first, so that a machine whose load changes weighs on both alike;
   the ratio is that of the medians.
5. Idle: the hot folder started on a tree of `--tree` files (100 per folder,
   all older than the start, so none is imported); the process's CPU time
   (utime + stime) over `--idle` seconds, as a share of one core. Peak
   resident memory (VmHWM) of the process after the hot-folder phase (it
   runs first) and after the direct import.
"""
import argparse
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "bench", "ftp"))
import bench_ftp  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import load_guard  # noqa: E402


class Timed(bench_ftp.Headless):
    """Headless with the arrival time of every event."""

    timed = True

    def status(self, key):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self, children=False):
        """The process's CPU time (utime + stime), or that of its ended children (lsof)."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        first = 13 if children else 11
        return (int(fields[first]) + int(fields[first + 1])) / os.sysconf("SC_CLK_TCK")

    def cpu_both(self):
        return self.cpu_seconds(), self.cpu_seconds(children=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(TOP, "build", "ostrel"))
    parser.add_argument("--files", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tree", type=int, default=10000)
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--work", default=os.path.join(TOP, "build", "bench-hotfolder"))
    opts = parser.parse_args()
    watch = load_guard.watch_run()

    files = bench_ftp.make_files(os.path.join(opts.work, "photos"), opts.files, "4000x3000")
    total_mib = sum(os.path.getsize(p) for p in files) / (1024 * 1024)
    print("files: %d JPEGs of 4000x3000, %.1f MiB in all" % (len(files), total_mib))

    home = tempfile.mkdtemp(prefix="ostrel-bench-hotfolder-")
    app = Timed(os.path.abspath(opts.binary), home)
    try:
        catalog = os.path.join(home, "Catalogue")
        app.call("catalog_create", {"params": {"path": catalog}})
        patient = app.call("patient_create", {"params": {"nom": "Banc", "prenom": "Essai"}})
        def new_session(title):
            return app.call("session_create", {"params": {"patientId": patient, "title": title, "specialtyId": "ortho"}})
        sessions = [new_session("Hot folder")]
        time.sleep(1.0)
        idle_rss = app.status("VmRSS")

        def hot_folder_round(n, files=files):
            """Drops the photos one by one into a watched folder; answers (total, latencies, rows, errors)."""
            session = new_session("Hot folder %s" % n)
            sessions[0] = session
            watched = os.path.join(home, "watched-%s" % n)
            os.makedirs(watched)
            before = len(app.events)
            cpu0 = app.cpu_both()
            app.call("hotfolder_start", {"watchPath": watched, "sessionId": session, "patientId": patient})
            written = {}
            first = time.perf_counter()
            for path in files:
                name = os.path.basename(path)
                shutil.copyfile(path, os.path.join(watched, name))
                written[name] = time.perf_counter()

            def completed():
                return {p["filename"]: t for e, p, t in app.events[before:] if e == "hotfolder:file_complete"}
            deadline = time.time() + 1200
            with app.cv:
                app.cv.wait_for(lambda: len(completed()) >= len(files) or time.time() > deadline, 1200)
            done = completed()
            errors = [p for e, p, _ in app.events[before:] if e == "hotfolder:error"]
            db = sqlite3.connect(os.path.join(catalog, "catalog.db"))
            rows = db.execute("SELECT COUNT(*) FROM photos WHERE session_id = ?", (session,)).fetchone()[0]
            db.close()
            cpu1 = app.cpu_both()
            app.call("hotfolder_stop")
            cpu.append(("hot", cpu1[0] - cpu0[0], cpu1[1] - cpu0[1]))
            return (max(done.values()) - first if done else float("nan"),
                    sorted(done[n] - written[n] for n in done), rows, errors)

        def direct_round(n, files=files):
            session = new_session("Direct %s" % n)
            start = time.perf_counter()
            cpu0 = app.cpu_both()
            app.call("ingest_import_files", {"paths": files, "patientId": patient, "sessionId": session,
                                             "acquisitionMethod": "hotfolder"}, timeout=1200)
            elapsed = time.perf_counter() - start
            cpu1 = app.cpu_both()
            cpu.append(("direct", cpu1[0] - cpu0[0], cpu1[1] - cpu0[1]))
            return elapsed

        hot_totals, direct_totals, latencies, rows, errors, cpu = [], [], [], [], [], []
        # A short round of each first, not counted: the program's one-time
        # costs (the GPU pipelines built at the first import, the import
        # threads and their memory set up) fall on neither path.
        hot_folder_round("warm-up", files[:12])
        direct_round("warm-up", files[:12])
        del cpu[:]
        time.sleep(3.0)
        for n in range(opts.rounds):
            order = ("hot", "direct") if n % 2 == 0 else ("direct", "hot")
            for which in order:
                if which == "hot":
                    total, lat, r, e = hot_folder_round(n)
                    hot_totals.append(total)
                    latencies += lat
                    rows.append(r)
                    errors += e
                else:
                    direct_totals.append(direct_round(n))
            print("round %d (%s first): hot folder %.2f s, direct %.2f s, ratio %.2f" %
                  (n + 1, order[0], hot_totals[-1], direct_totals[-1], hot_totals[-1] / direct_totals[-1]))
        peak_hot = app.status("VmHWM")
        hot_total = statistics.median(hot_totals)
        direct_total = statistics.median(direct_totals)
        latencies.sort()

        # ---- idle over a large tree ----
        tree = os.path.join(home, "tree")
        for i in range(opts.tree):
            folder = os.path.join(tree, "d%03d" % (i // 100))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "IMG_%05d.JPG" % i), "wb") as f:
                f.write(b"\xff\xd8" + b"\0" * 64 + b"\xff\xd9")
        time.sleep(1.1)  # every file clearly older than the start
        app.call("hotfolder_start", {"watchPath": tree, "sessionId": sessions[0], "patientId": patient})
        time.sleep(2.0)
        cpu0, t0 = app.cpu_seconds(), time.perf_counter()
        time.sleep(opts.idle)
        cpu1, t1 = app.cpu_seconds(), time.perf_counter()
        app.call("hotfolder_stop")
        peak = app.status("VmHWM")

        print()
        print("| path | photos | total (s) | per photo (s) |")
        print("|---|---|---|---|")
        print("| hot folder (first write -> last file_complete), median of %d | %d | %.2f | %.3f |" %
              (opts.rounds, len(files), hot_total, hot_total / len(files)))
        print("| `ingest_import_files`, one call, median of %d | %d | %.2f | %.3f |" %
              (opts.rounds, len(files), direct_total, direct_total / len(files)))
        print()
        print(watch.figure_line("ratio hot folder / direct", hot_total / direct_total, 1.3))
        for which in ("hot", "direct"):
            own = [c[1] for c in cpu if c[0] == which]
            kids = [c[2] for c in cpu if c[0] == which]
            print("CPU of the %s phase (median of %d): program %.1f s, its children (lsof) %.1f s" %
                  ("hot-folder" if which == "hot" else "direct", len(own), statistics.median(own),
                   statistics.median(kids)))
        print("rows per hot-folder session: %s; hot-folder errors: %d" % (rows, len(errors)))
        if latencies:
            print("per-file latency from last write: median %.2f s, p95 %.2f s, max %.2f s" %
                  (statistics.median(latencies), latencies[int(0.95 * (len(latencies) - 1))], latencies[-1]))
        print("idle over %d files in %d folders: CPU %.3f s in %.0f s = %.2f %% of one core" %
              (opts.tree, (opts.tree + 99) // 100, cpu1 - cpu0, t1 - t0, 100 * (cpu1 - cpu0) / (t1 - t0)))
        print("resident memory: idle %.1f MiB; peak (VmHWM) after the hot-folder phase %.1f MiB, "
              "after the direct import %.1f MiB" % (idle_rss / 1024, peak_hot / 1024, peak / 1024))
    finally:
        app.close()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
