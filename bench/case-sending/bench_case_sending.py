#!/usr/bin/env python3
"""Case sending bench: the program (`ostrel --headless`, in a network
namespace of its own) against standard tools, side by side, on the same files.

- Writing: envoi_ecrire of a case of N JPEG originals of 24 MP (6000x4000)
  against `zip -0` storing the same files (goal: at least 0.8x its
  throughput), and the write's peak memory above the program's idle peak
  (resident size before, VmHWM reset through clear_refs and read after;
  goal: at most 64 MiB).
- Opening and importing: envoi_importer of that package into a second
  catalog against `unzip` of the package followed by ingest_import_files of
  the unpacked originals into a third (goal: at most 1.25x their time).

    bench/case-sending/bench_case_sending.py [--count N] [--width W --height H] [--runs R]

The originals are one noisy JPEG made by ImageMagick, each copy with a few
distinct bytes after its end so that every file has its own fingerprint.
Every file is read once before timing (warm page cache for both sides); each
side runs R times and the best run counts."""
import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import load_guard  # noqa: E402

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
NETNS = os.path.join(TOP, "tests", "capture", "netns.sh")


class Program:
    """ostrel --headless: one JSON request per line, one answer per line."""

    def __init__(self, binary, home):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env["HOME"] = home
        self.proc = subprocess.Popen([NETNS, binary, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, env=env)
        self.next_id = 0

    def call(self, cmd, args):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the program ended")
            if not line.startswith("{"):
                continue  # the program's own traces
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg.get("id") == self.next_id:
                if "err" in msg:
                    raise RuntimeError(f"{cmd}: {msg['err']}")
                return msg["ok"]

    def program_pid(self):
        """The program itself, under the namespace wrapper."""
        pid = self.proc.pid
        for _ in range(3):  # netns.sh execs unshare, which forks/execs the program
            children = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
            if not children:
                break
            pid = int(children[0])
        return pid

    def status_kib(self, key):
        """VmRSS or VmHWM of the program."""
        with open(f"/proc/{self.program_pid()}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def reset_peak(self):
        """Starts VmHWM again from the present resident size."""
        with open(f"/proc/{self.program_pid()}/clear_refs", "w") as f:
            f.write("5")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(60)


def timed(f):
    t = time.perf_counter()
    out = f()
    return time.perf_counter() - t, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(TOP, "build", "ostrel"))
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--width", type=int, default=6000)
    ap.add_argument("--height", type=int, default=4000)
    ap.add_argument("--runs", type=int, default=2)
    a = ap.parse_args()
    watch = load_guard.watch_run()
    for tool in ("convert", "zip", "unzip", "b3sum"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} missing: run scripts/setup")

    work = tempfile.mkdtemp(prefix="ostrel-envoi-bench-")
    try:
        originals = os.path.join(work, "originals")
        os.makedirs(originals)
        base = os.path.join(work, "base.jpg")
        subprocess.run(["convert", "-size", f"{a.width}x{a.height}", "plasma:fractal", "-seed", "7", "-attenuate",
                        "0.3", "+noise", "Gaussian", "-quality", "92", base], check=True)
        data = open(base, "rb").read()
        files = []
        for i in range(a.count):
            p = os.path.join(originals, f"IMG_{i:04d}.JPG")
            with open(p, "wb") as f:
                f.write(data + f"ostrel-bench-{i:05d}".encode())
            files.append(p)
        hashes = subprocess.run(["b3sum", "--no-names"] + files, capture_output=True, text=True,
                                check=True).stdout.split()
        total = sum(os.path.getsize(p) for p in files)
        print(f"input: {a.count} JPEG files of {a.width}x{a.height}, {len(data)} bytes each, "
              f"{total / 2**20:.0f} MiB; {os.cpu_count()} cores")

        prog = Program(a.binary, os.path.join(work, "home"))
        root_a = os.path.join(work, "A")
        prog.call("catalog_create", {"params": {"path": root_a}})
        db = sqlite3.connect(os.path.join(root_a, "catalog.db"), timeout=60)
        with db:
            db.execute("INSERT INTO patients (id, nom, prenom) VALUES ('pb', 'Banc', 'Essai')")
            db.execute("INSERT INTO sessions (id, patient_id) VALUES ('sb', 'pb')")
            for i, (p, h) in enumerate(zip(files, hashes)):
                db.execute("INSERT INTO photos (id, session_id, original_filename, mime_type, byte_size, "
                           "raw_content_hash, raw_path) VALUES (?, 'sb', ?, 'image/jpeg', ?, ?, ?)",
                           (f"ph{i}", os.path.basename(p), os.path.getsize(p), h, p))
            db.execute("INSERT INTO clinical_cases (id, title, photo_ids) VALUES ('cb', 'Banc', ?)",
                       (json.dumps([f"ph{i}" for i in range(a.count)]),))
        db.close()
        prog.call("envoi_apercu", {"caseId": "cb", "garderIdentite": False})
        for p in files:
            open(p, "rb").read()
        prog.reset_peak()
        idle = prog.status_kib("VmRSS")

        package = os.path.join(work, "cas.ostrel")
        zipped = os.path.join(work, "cas.zip")
        ours_w, theirs_w = [], []
        for _ in range(a.runs):
            for p in (package, zipped):
                if os.path.exists(p):
                    os.remove(p)
            t, _ = timed(lambda: prog.call("envoi_ecrire", {"caseId": "cb", "garderIdentite": False,
                                                           "chemin": package, "titre": None, "emetteur": None}))
            ours_w.append(t)
            t, _ = timed(lambda: subprocess.run(["zip", "-0", "-q", "-j", zipped] + files, check=True))
            theirs_w.append(t)
        peak = prog.status_kib("VmHWM")
        size = os.path.getsize(package)
        ow, tw = min(ours_w), min(theirs_w)
        print(f"write: envoi_ecrire {ow:.2f} s ({size / 2**20 / ow:.0f} MiB/s), zip -0 {tw:.2f} s "
              f"({os.path.getsize(zipped) / 2**20 / tw:.0f} MiB/s)")
        print(watch.figure_line("write throughput ratio (ours / zip -0)", tw / ow, 0.8, at_least=True))
        print(f"write memory: peak {peak / 1024:.1f} MiB, idle {idle / 1024:.1f} MiB: "
              f"{(peak - idle) / 1024:.1f} MiB above idle (goal <= 64 MiB)")

        ours_i, theirs_i = [], []
        for run in range(a.runs):
            root_b = os.path.join(work, f"B{run}")
            prog.call("catalog_create", {"params": {"path": root_b}})
            t, report = timed(lambda: prog.call("envoi_importer", {"chemin": package}))
            assert report["photos"] == a.count, report
            ours_i.append(t)

            root_c = os.path.join(work, f"C{run}")
            prog.call("catalog_create", {"params": {"path": root_c}})
            db = sqlite3.connect(os.path.join(root_c, "catalog.db"), timeout=60)
            with db:
                db.execute("INSERT INTO patients (id, nom, prenom) VALUES ('pc', 'Banc', 'Essai')")
                db.execute("INSERT INTO sessions (id, patient_id) VALUES ('sc', 'pc')")
            db.close()
            unpacked = os.path.join(work, f"unzip{run}")

            def theirs():
                subprocess.run(["unzip", "-q", zipped, "-d", unpacked], check=True)
                paths = sorted(os.path.join(unpacked, n) for n in os.listdir(unpacked))
                return prog.call("ingest_import_files", {"paths": paths, "patientId": "pc", "sessionId": "sc"})
            t, imported = timed(theirs)
            assert len(imported) == a.count, len(imported)
            theirs_i.append(t)
            shutil.rmtree(unpacked, True)
        oi, ti = min(ours_i), min(theirs_i)
        print(f"open+import: envoi_importer {oi:.2f} s, unzip + ingest_import_files {ti:.2f} s: "
              "")
        print(watch.figure_line("open+import time ratio (ours / unzip + import)", oi / ti, 1.25))
        prog.close()
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
