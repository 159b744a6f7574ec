#!/usr/bin/env python3
"""patient_list over 10,000 patients and 50,000 sessions, from outside, side
by side with `sqlite3 -json` reading the same rows and columns of the same
file.

- ours: `ostrel --headless` (in a network namespace of its own), two calls
  of patient_list {limit 5000, offset 0 and 5000} as the home page reads
  them, each answer's whole line read by the caller;
- theirs: `sqlite3 -json` run twice with the same statement (LIMIT 5000,
  OFFSET 0 and 5000), its whole output read by the caller, its start
  included.

The two alternate, run after run (median of --runs each); the rows are
checked to be the same patients in the same order. The processor time of
both sides is noted too (all the program's threads over the two calls; the
two sqlite3 processes whole): the load moves it far less than wall time.
The load average is noted at the start and the end (bench/lib/load_guard.py):
the ratio is called "met" only on a quiet machine. With --callgrind, the instructions of
both sides are counted too (valgrind's callgrind), a figure the machine's
load does not move: ours counts the two calls inside the program (its start
left out), theirs the two sqlite3 processes whole.

    bench/patients/run_bench.py [--binary build/ostrel] [--runs 21] [--callgrind]
"""
import argparse
import glob
import json
import os
import random
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "bench", "lib"))
import load_guard  # noqa: E402

NETNS = os.path.join(TOP, "tests", "capture", "netns.sh")
PATIENTS = 10000
SESSIONS_PER_PATIENT = 5
PAGE = 5000

NOMS = ["Dupont", "Martin", "Bernard", "Thomas", "Petit", "Robert", "Richard", "Durand", "Dubois", "Moreau",
        "Laurent", "Simon", "Michel", "Lefèvre", "Leroy", "Roux", "David", "Bertrand", "Morel", "Fournier",
        "Girard", "Bonnet", "Dupuis", "Lambert"]
PRENOMS = ["Marie", "Jean", "Pierre", "Hélène", "Louis", "Chloé", "Élodie", "Paul", "Camille", "Léa", "Hugo",
           "Inès", "Jules", "Zoé", "Noé", "Anaïs"]

# The statement of patient_list, as sqlite3 runs it.
SQL = ("SELECT id, nom, prenom, date_naissance, email, telephone, external_id, external_system, sync_status, "
       "created_at, updated_at, profil_picture, COALESCE(open_count, 0), last_specialty_id FROM patients "
       "WHERE deleted_at IS NULL ORDER BY nom, prenom LIMIT {} OFFSET {}")


class Program:
    """ostrel --headless: one JSON request per line, one answer line each."""

    def __init__(self, argv, home):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env["HOME"] = home
        self.proc = subprocess.Popen([NETNS] + argv + ["--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.out = self.proc.stdout
        self.next_id = 0

    def send(self, cmd, args):
        self.next_id += 1
        self.proc.stdin.write((json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n").encode())
        self.proc.stdin.flush()
        return self.next_id

    def answer_line(self, wanted):
        """The whole answer line of call `wanted` (bytes), events and traces skipped."""
        prefix = b'{"id":%d,' % wanted
        while True:
            line = self.out.readline()
            if not line:
                raise RuntimeError("the program ended")
            if line.startswith(prefix):
                return line

    def call(self, cmd, args):
        msg = json.loads(self.answer_line(self.send(cmd, args)))
        if "err" in msg:
            raise RuntimeError(f"{cmd}: {msg['err']}")
        return msg["ok"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(120)


def fill(root):
    """10,000 patients (one in ten with a profile picture on disk), 5 sessions each."""
    rnd = random.Random(7)
    db = sqlite3.connect(os.path.join(root, "catalog.db"), timeout=60)
    with db:
        for i in range(PATIENTS):
            pid = str(uuid.UUID(int=rnd.getrandbits(128), version=4))
            nom = NOMS[i % len(NOMS)] + ("" if i % 7 else f"-{i}")
            picture = None
            if i % 10 == 0:
                picture = "profile.jpg"
                folder = os.path.join(root, "media", "patients", pid, "profil")
                os.makedirs(folder, exist_ok=True)
                with open(os.path.join(folder, picture), "wb") as f:
                    f.write(b"jpg")
            db.execute("INSERT INTO patients (id, nom, prenom, date_naissance, profil_picture, open_count) "
                       "VALUES (?, ?, ?, '1980-01-01', ?, ?)", (pid, nom, PRENOMS[(i // 3) % len(PRENOMS)], picture,
                                                                 i % 13))
            for s in range(SESSIONS_PER_PATIENT):
                db.execute("INSERT INTO sessions (id, patient_id, title, specialty_id) VALUES (?, ?, ?, 'ortho')",
                           (str(uuid.UUID(int=rnd.getrandbits(128), version=4)), pid, f"Séance {s}"))
    db.close()


def cpu_seconds(pid):
    """Processor time of every thread of a process so far (/proc/PID/task/*/schedstat, nanoseconds)."""
    total = 0
    for f in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(f) as fh:
                total += int(fh.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def children_cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def ours_once(prog):
    """Wall time, processor time of the program, the answer lines."""
    cpu = cpu_seconds(prog.proc.pid)
    t = time.perf_counter()
    ids = [prog.send("patient_list", {"limit": PAGE, "offset": off}) for off in range(0, PATIENTS, PAGE)]
    lines = [prog.answer_line(i) for i in ids]
    return time.perf_counter() - t, cpu_seconds(prog.proc.pid) - cpu, lines


def theirs_once(dbfile):
    """Wall time, processor time of the two sqlite3 processes (their start included), their outputs."""
    cpu = children_cpu_seconds()
    t = time.perf_counter()
    outs = [subprocess.run(["sqlite3", "-json", dbfile, SQL.format(PAGE, off)], stdout=subprocess.PIPE,
                           check=True).stdout for off in range(0, PATIENTS, PAGE)]
    return time.perf_counter() - t, children_cpu_seconds() - cpu, outs


def check_same_rows(lines, outs):
    ours = []
    for line in lines:
        msg = json.loads(line)
        assert "ok" in msg, msg
        ours += msg["ok"]
    theirs = []
    for out in outs:
        theirs += json.loads(out)
    assert len(ours) == len(theirs) == PATIENTS, (len(ours), len(theirs))
    assert [r["id"] for r in ours] == [r["id"] for r in theirs], "not the same order"
    assert sorted(ours[0]) == ["createdAt", "dateNaissance", "email", "externalId", "externalSystem", "id",
                               "lastSpecialtyId", "nom", "openCount", "prenom", "profilPicture",
                               "profilPicturePath", "profilVersion", "syncStatus", "telephone", "updatedAt"], ours[0]
    return sum(len(x) for x in lines), sum(len(x) for x in outs)


def callgrind_counts(binary, home, root, work):
    """Instructions of the two calls inside the program, and of the two sqlite3 processes."""
    out_ours = os.path.join(work, "callgrind.ours.%p")
    prog = Program(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                    "--toggle-collect=ostrel::Dispatcher::invoke*", f"--callgrind-out-file={out_ours}", binary],
                   home)
    prog.call("catalog_open", {"path": root})
    ours_once(prog)
    prog.close()

    def total(pattern):
        n = 0
        for f in glob.glob(pattern):
            with open(f) as fh:
                for line in fh:
                    if line.startswith("summary:") or line.startswith("totals:"):
                        n = max(n, int(line.split()[1]))
                        break
        return n

    # Only the second run's two calls are wanted: the catalog_open call is
    # invoked through the dispatcher too, so it is counted apart.
    prog = Program(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                    "--toggle-collect=ostrel::Dispatcher::invoke*",
                    f"--callgrind-out-file={out_ours}.open", binary], home)
    prog.call("catalog_open", {"path": root})
    prog.close()
    ours = total(os.path.join(work, "callgrind.ours.*[0-9]")) - total(os.path.join(work, "callgrind.ours.*.open"))

    theirs = 0
    dbfile = os.path.join(root, "catalog.db")
    for off in range(0, PATIENTS, PAGE):
        f = os.path.join(work, f"callgrind.sqlite3.{off}")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={f}", "sqlite3", "-json", dbfile,
                        SQL.format(PAGE, off)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        theirs += total(f)
    return ours, theirs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(TOP, "build", "ostrel"))
    ap.add_argument("--runs", type=int, default=21)
    ap.add_argument("--callgrind", action="store_true")
    a = ap.parse_args()
    for tool in ("sqlite3",) + (("valgrind",) if a.callgrind else ()):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} missing: run scripts/setup")

    watch = load_guard.LoadWatch()
    work = tempfile.mkdtemp(prefix="ostrel-patients-bench-")
    try:
        home = os.path.join(work, "home")
        root = os.path.join(work, "catalogue")
        prog = Program([a.binary], home)
        prog.call("catalog_create", {"params": {"path": root}})
        prog.close()
        fill(root)
        dbfile = os.path.join(root, "catalog.db")

        prog = Program([a.binary], home)
        prog.call("catalog_open", {"path": root})
        for _ in range(3):  # warm: statement cache, page cache, both sides
            _, _, lines = ours_once(prog)
            _, _, outs = theirs_once(dbfile)
        ours_bytes, theirs_bytes = check_same_rows(lines, outs)

        ours, theirs, ours_cpu, theirs_cpu = [], [], [], []
        for _ in range(a.runs):
            wall, cpu, _ = ours_once(prog)
            ours.append(wall * 1000)
            ours_cpu.append(cpu * 1000)
            wall, cpu, _ = theirs_once(dbfile)
            theirs.append(wall * 1000)
            theirs_cpu.append(cpu * 1000)
        prog.close()
        watch.finish()
        counts = callgrind_counts(a.binary, home, root, work) if a.callgrind else None

        o, t = statistics.median(ours), statistics.median(theirs)
        print(f"patients: {PATIENTS}, sessions: {PATIENTS * SESSIONS_PER_PATIENT}, two pages of {PAGE}; "
              f"{a.runs} runs each, alternated")
        print(f"ostrel --headless patient_list x2: median {o:.1f} ms (min {min(ours):.1f}), "
              f"{ours_bytes / 1e6:.2f} MB read")
        print(f"sqlite3 -json x2                 : median {t:.1f} ms (min {min(theirs):.1f}), "
              f"{theirs_bytes / 1e6:.2f} MB read")
        oc, tc = statistics.median(ours_cpu), statistics.median(theirs_cpu)
        print(f"processor time: ours median {oc:.1f} ms, sqlite3 median {tc:.1f} ms, ratio {oc / tc:.2f} "
              "(less moved by the load than wall time)")
        print(watch.text())
        print(watch.figure_line("time ratio (ours / sqlite3)", o / t, 1.0))
        result = {"ours_ms": ours, "theirs_ms": theirs, "median_ours_ms": o, "median_theirs_ms": t,
                  "ratio": o / t, "verdict": watch.verdict(o / t, 1.0), "load": watch.as_dict(),
                  "ours_cpu_ms": ours_cpu, "theirs_cpu_ms": theirs_cpu, "cpu_ratio": oc / tc}
        if counts:
            print(f"instructions (callgrind): ours {counts[0] / 1e6:.1f} M, sqlite3 {counts[1] / 1e6:.1f} M, "
                  f"ratio {counts[0] / counts[1]:.2f}")
            result["instructions"] = {"ours": counts[0], "sqlite3": counts[1]}
        print(json.dumps(result))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
