#!/usr/bin/env python3
"""Office-server synchronisation against curl, side by side, on one
office-server double (tests/tools/office_server, python3 http.server + ssl,
TLS 1.3) on loopback.

    bench/sync/run_bench.py --binary build/ostrel [--rows 1000] [--files 100] [--mib 8]

Runs inside a network namespace of its own (tests/capture/netns.sh: the
program binds its fixed ports at start-up). Workstation A, `ostrel
--headless` with a private HOME, holds ROWS catalog rows (FILES photos, their
session and patient, the rest patients) and FILES originals of MIB MiB of
random bytes; one `receiver_sync_now` pushes the rows and uploads the
originals (4 MiB PUTs). Workstation B, a second private HOME with an empty
catalog, runs one `receiver_sync_now`: the pull and the downloads (staging,
BLAKE3 check, placement; the proxy attempt fails at once on random bytes).
B then runs `receiver_sync_now` twice more (the collections right after a
pull: they should push nothing B did not change). Each run of B is also
measured in the program's own processor time (user and system, from
/proc/PID/stat): the merge and the collections without the double's share. curl then moves the same bytes: one PUT of the whole file per file, then one
GET per file, one process per file as a script would. Peak memory
is the program's peak resident size during the sync (VmHWM after resetting
it through clear_refs) minus its resident size just before.
"""
import argparse
import json
import os
import shutil
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import load_guard  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
NETNS = os.path.join(TOP, "tests", "capture", "netns.sh")
DOUBLE = os.path.join(TOP, "tests", "tools", "office_server", "office_server.py")
PRACTITIONER = "P-BENCH"

if os.environ.get("OSTREL_IN_NETNS") != "1":
    os.execvp(NETNS, [NETNS, sys.executable] + sys.argv)


class Program:
    """`ostrel --headless` with a private HOME."""

    def __init__(self, binary, home):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env["HOME"] = home
        self.err = open(os.path.join(home, "stderr.txt"), "ab")
        self.proc = subprocess.Popen([binary, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err, env=env, text=True, bufsize=1)
        self.next = 0

    def ok(self, cmd, args=None):
        self.next += 1
        self.proc.stdin.write(json.dumps({"id": self.next, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError(f"{cmd}: the program ended")
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if isinstance(msg, dict) and msg.get("id") == self.next:
                if "err" in msg:
                    raise RuntimeError(f"{cmd}: {msg['err']}")
                return msg["ok"]

    def status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return 0

    def cpu(self):
        """The program's processor time so far (user and system), in seconds."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def reset_peak(self):
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()
        self.err.close()


def b3(path):
    return subprocess.run(["b3sum", "--no-names", path], capture_output=True, text=True, check=True).stdout[:64]


def pair(home, info, token):
    folder = os.path.join(home, ".config", "ostrel")
    os.makedirs(folder, exist_ok=True)
    cert = info["certs"]["valid"]
    pairing = {"address": f"127.0.0.1:{info['port']}", "certPem": cert["pem"],
               "certFingerprint": cert["fingerprint"], "token": token, "posteId": "", "practitionerId": PRACTITIONER,
               "label": "Banc", "pairedAt": "2026-01-01T00:00:00Z", "receiverId": None, "remote": False}
    with open(os.path.join(folder, "receiver_pairing.json"), "w") as f:
        json.dump({"pairings": {PRACTITIONER: pairing}}, f)
    control(info, "/state", {"token": token})


def control(info, path, body):
    req = urllib.request.Request(f"http://127.0.0.1:{info['control']}{path}", data=json.dumps(body).encode(),
                                 method="POST")
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.load(r)


def timed_sync(program):
    idle = program.status("VmRSS")
    program.reset_peak()
    cpu = program.cpu()
    start = time.monotonic()
    report = program.ok("receiver_sync_now", {"practitionerId": PRACTITIONER})
    elapsed = time.monotonic() - start
    peak = program.status("VmHWM")
    timed_sync.cpu = program.cpu() - cpu
    return report, elapsed, idle, peak


def curl(args):
    subprocess.run(["curl", "-sS", "-k", "--tlsv1.3", "--fail", "-H", "Authorization: Bearer tok-a",
                    "-H", "X-Client-Type: desktop-cabinet"] + args, check=True, stdout=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--rows", type=int, default=1000)
    ap.add_argument("--files", type=int, default=100)
    ap.add_argument("--mib", type=int, default=8)
    args = ap.parse_args()
    watch = load_guard.watch_run()
    binary = os.path.abspath(args.binary)
    work = tempfile.mkdtemp(prefix="ostrel-sync-bench-")
    double = subprocess.Popen(["/usr/bin/python3", DOUBLE, "--dir", os.path.join(work, "office")],
                              stdout=subprocess.PIPE, text=True)
    try:
        info = json.loads(double.stdout.readline())
        base = f"https://127.0.0.1:{info['port']}"
        home_a, home_b = os.path.join(work, "A"), os.path.join(work, "B")
        for home, token in ((home_a, "tok-a"), (home_b, "tok-b")):
            os.makedirs(home)
            pair(home, info, token)

        # Workstation A: rows and originals.
        a = Program(binary, home_a)
        root_a = os.path.join(home_a, "Catalogue")
        a.ok("catalog_create", {"params": {"path": root_a}})
        raw = os.path.join(root_a, "media", "patients", "PB", "sessions", "SB", "raw")
        os.makedirs(raw)
        files = []
        with open("/dev/urandom", "rb") as rnd:
            for i in range(args.files):
                path = os.path.join(raw, f"ORIG_{i:04}.bin")
                with open(path, "wb") as f:
                    f.write(rnd.read(args.mib << 20))
                files.append((path, b3(path)))
        db = sqlite3.connect(os.path.join(root_a, "catalog.db"), timeout=60)
        with db:
            db.execute("INSERT INTO patients (id, nom, prenom) VALUES ('PB', 'Banc', 'Essai')")
            db.execute("INSERT INTO sessions (id, patient_id, captured_at) VALUES ('SB', 'PB', '2026-12-01 09:00:00')")
            for i, (path, digest) in enumerate(files):
                db.execute("INSERT INTO photos (id, session_id, original_filename, raw_content_hash, raw_path, "
                           "byte_size) VALUES (?, 'SB', ?, ?, ?, ?)",
                           (f"PH{i:04}", os.path.basename(path), digest, os.path.relpath(path, root_a),
                            os.path.getsize(path)))
            for i in range(max(0, args.rows - 2 - len(files))):
                db.execute("INSERT INTO patients (id, nom, prenom) VALUES (?, ?, 'Essai')", (f"PX{i:05}", f"Nom{i}"))
        db.close()
        up_report, up_time, up_idle, up_peak = timed_sync(a)
        a.close()

        # curl: the same bytes up, one PUT of the whole file each.
        start = time.monotonic()
        for path, digest in files:
            curl(["-T", path, f"{base}/media/{digest}?offset=0&total={os.path.getsize(path)}"])
        curl_up = time.monotonic() - start

        # Workstation B: the pull and the downloads.
        b = Program(binary, home_b)
        root_b = os.path.join(home_b, "Catalogue")
        b.ok("catalog_create", {"params": {"path": root_b}})
        down_report, down_time, down_idle, down_peak = timed_sync(b)
        down_cpu = timed_sync.cpu
        # B's next run: the collection finds what B holds as pulled, and
        # pushes only what it changed itself.
        again_report, again_time, _, _ = timed_sync(b)
        again_cpu = timed_sync.cpu
        third_report, third_time, _, _ = timed_sync(b)
        b.close()
        for path, digest in files:
            got = os.path.join(root_b, os.path.relpath(path, root_a))
            assert b3(got) == digest, got

        start = time.monotonic()
        out = os.path.join(work, "fetched")
        for path, digest in files:
            curl(["-o", out, f"{base}/media/{digest}"])
        curl_down = time.monotonic() - start

        mib = args.files * args.mib
        print(json.dumps({
            "rows": args.rows, "files": args.files, "mib_each": args.mib,
            "push_report": {k: up_report[k] for k in ("pushed", "mediaUploaded")},
            "pull_report": {k: down_report[k] for k in ("pulled", "mediaDownloaded", "keptLocal")},
            "up_s": round(up_time, 3), "curl_up_s": round(curl_up, 3), "up_ratio": round(up_time / curl_up, 3),
            "down_s": round(down_time, 3), "down_cpu_s": round(down_cpu, 3), "curl_down_s": round(curl_down, 3),
            "down_ratio": round(down_time / curl_down, 3),
            "next_run_s": round(again_time, 3), "next_run_cpu_s": round(again_cpu, 3),
            "next_run_pushed": again_report["pushed"],
            "third_run_s": round(third_time, 3), "third_run_pushed": third_report["pushed"],
            "up_mib_s": round(mib / up_time, 1), "down_mib_s": round(mib / down_time, 1),
            "up_peak_above_idle_mib": round((up_peak - up_idle) / 1048576, 1),
            "down_peak_above_idle_mib": round((down_peak - down_idle) / 1048576, 1),
            "load": watch.finish().as_dict(),
        }, indent=1))
    finally:
        double.terminate()
        double.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
