#!/usr/bin/env python3
"""Upload benchmark of the FTP capture server, side by side with a reference.

usage: bench/ftp/bench_ftp.py [--binary build/ostrel] [--files 50] [--runs 3]

Runs inside a network namespace of its own (it re-enters itself through
tests/capture/netns.sh, as root): everything goes over loopback.

1. 50 JPEGs of 24 MP (6000 x 4000) are made once (cached in the work folder):
   one noise image, then one copy per index with a comment segment of its
   own, so every file has its own content.
2. The application runs headless (`ostrel --headless`) on a new catalog, with
   the FTP server started for one session. One ftplib client uploads the 50
   files under ".part" names (nothing is queued), `--runs` times; the same
   client does the same against python3-pyftpdlib, and `cp` copies the files
   once per run. Throughput: total bytes / wall time, median of the runs.
3. While our server receives, the resident memory of the ostrel process is
   sampled every 20 ms; peak minus the idle value measured just before.
4. Then the 50 files are sent under their final names, and the time until
   the last one is imported (ftp_pending_transfers back to 0 and 50 photos in
   the session) is measured.
5. Final names, `--runs` times more, the files sent whole under a name
   the import does not take (".bin" appended): each is held under a name of
   its own and noted before its 226, its camera name kept as its link, and queued as
   any photo (what a final name costs the server), then refused at once by
   the import and kept for the user (".photos-non-importees", emptied by the
   bench between runs), so no import competes with the upload. Upload time,
   median of the runs. (A file cut short is no longer noted: it stays
   the client's, so it no longer measures this path.)

With `--before OTHER_BINARY` it compares two builds instead: both run
headless side by side, and each run starts the server of one, sends the 50
files under ".part" names and then under final names (as in 5.), stops
it, and does the same with the other (which goes first alternates from run
to run). Beside them in each run: pyftpdlib (which never flushes: the
machine's noise), and the same files written by a plain loop into the page
cache, with an fdatasync per file, and with that fdatasync after a write-back
started every 4 MiB (the disk's own floor for a flush per photo). Medians of
the runs and the change after / before.
"""
import ctypes
import argparse
import ftplib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import load_guard  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
NETNS = os.path.join(TOP, "tests", "capture", "netns.sh")
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, which has python3-pyftpdlib


def make_files(folder, count, size="6000x4000"):
    """`count` distinct JPEGs (a comment each) of one noisy grey picture of `size`."""
    os.makedirs(folder, exist_ok=True)
    base = os.path.join(folder, "base.jpg")
    if not os.path.exists(base):
        subprocess.run(["convert", "-size", size, "xc:gray", "-attenuate", "0.35", "+noise", "Gaussian",
                        "-quality", "88", base], check=True)
    with open(base, "rb") as f:
        data = f.read()
    assert data[:2] == b"\xff\xd8"
    files = []
    for i in range(count):
        path = os.path.join(folder, "IMG_%04d.JPG" % (i + 1))
        if not os.path.exists(path):
            comment = ("bench photo %d" % i).encode()
            segment = b"\xff\xfe" + (len(comment) + 2).to_bytes(2, "big") + comment
            with open(path, "wb") as f:
                f.write(data[:2] + segment + data[2:])
        files.append(path)
    return files


class Headless:
    """ostrel --headless: one JSON request per line in, answers and events out."""

    timed = False

    def __init__(self, binary, home):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   XDG_RUNTIME_DIR=os.path.join(home, "run"))
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.proc = subprocess.Popen([binary, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        self.answers = {}
        self.events = []
        self.cv = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if not line.startswith("{"):
                continue
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            now = time.perf_counter()
            with self.cv:
                if "event" in msg:
                    # With `timed`, each event also carries its arrival time.
                    self.events.append((msg["event"], msg.get("payload")) + ((now,) if self.timed else ()))
                else:
                    self.answers[msg.get("id")] = msg
                self.cv.notify_all()

    def call(self, cmd, args=None, timeout=120):
        with self.cv:
            self.next_id += 1
            rid = self.next_id
        self.proc.stdin.write(json.dumps({"id": rid, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        with self.cv:
            if not self.cv.wait_for(lambda: rid in self.answers, timeout):
                raise TimeoutError(cmd)
            msg = self.answers.pop(rid)
        if "err" in msg:
            raise RuntimeError("%s: %s" % (cmd, msg["err"]))
        return msg.get("ok")

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def upload(port, user, password, files, suffix):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=120)
    ftp.login(user, password)
    start = time.perf_counter()
    for path in files:
        with open(path, "rb") as f:
            ftp.storbinary("STOR " + os.path.basename(path) + suffix, f, blocksize=256 * 1024)
    elapsed = time.perf_counter() - start
    ftp.quit()
    return elapsed


def pyftpdlib_server(root, port):
    script = (
        "import logging, sys\n"
        "from pyftpdlib.authorizers import DummyAuthorizer\n"
        "from pyftpdlib.handlers import FTPHandler\n"
        "from pyftpdlib.servers import FTPServer\n"
        "logging.disable(logging.CRITICAL)\n"
        "a = DummyAuthorizer(); a.add_user('bench', 'benchpass', sys.argv[1], perm='elradfmwMT')\n"
        "h = FTPHandler; h.authorizer = a; h.passive_ports = range(50200, 50301)\n"
        "FTPServer(('127.0.0.1', int(sys.argv[2])), h).serve_forever()\n")
    proc = subprocess.Popen([SYSTEM_PYTHON, "-c", script, root, str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            f = ftplib.FTP()
            f.connect("127.0.0.1", port, timeout=1)
            f.close()
            return proc
        except OSError:
            time.sleep(0.1)
    proc.kill()
    raise RuntimeError("pyftpdlib did not start")


def clear(folder):
    for name in os.listdir(folder):
        p = os.path.join(folder, name)
        if os.path.isfile(p) or os.path.islink(p):
            os.remove(p)
    # The refused photos the server keeps for the user (never emptied by it).
    shutil.rmtree(os.path.join(folder, KEPT), ignore_errors=True)


def disk_loop(files, folder, flush, started=False):
    """The files written by a plain loop in 256 KiB blocks, as the server gets
    them; each flushed to the disk (fdatasync) when `flush`, its write-back
    started every 4 MiB while it is written when `started`."""
    clear(folder)
    libc = ctypes.CDLL(None, use_errno=True)
    start = time.perf_counter()
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        fd = os.open(os.path.join(folder, os.path.basename(path)), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        unsent = 0
        for at in range(0, len(data), 256 * 1024):
            unsent += os.write(fd, data[at:at + 256 * 1024])
            if started and unsent >= 4 << 20:
                libc.sync_file_range(fd, ctypes.c_int64(at + 256 * 1024 - unsent), ctypes.c_int64(unsent), 2)
                unsent = 0
        if flush:
            os.fdatasync(fd)
        os.close(fd)
    return time.perf_counter() - start


# Appended to the files' names on the final-name path: a whole file the
# completeness check accepts unread and the import refuses at once.
REFUSED = ".bin"
# Where the server keeps the photos the import refused, in the upload folder.
KEPT = ".photos-non-importees"


def drained(app):
    deadline = time.time() + 1800
    while time.time() < deadline:
        p = app.call("ftp_pending_transfers")
        if p["ingesting"] == 0 and p["receiving"] == 0:
            return
        time.sleep(0.2)


def compare(opts, files, mib, watch):
    """Two builds side by side, run in turn (see the module's text)."""
    binaries = {"before": os.path.abspath(opts.before), "after": os.path.abspath(opts.binary)}
    homes, apps, targets = {}, {}, {}
    try:
        for name, binary in binaries.items():
            homes[name] = tempfile.mkdtemp(prefix="ostrel-bench-ftp-%s-" % name)
            app = apps[name] = Headless(binary, homes[name])
            app.call("catalog_create", {"params": {"path": os.path.join(homes[name], "Catalogue")}})
            patient = app.call("patient_create", {"params": {"nom": "Banc", "prenom": "Essai"}})
            session = app.call("session_create", {"params": {"patientId": patient, "title": "Banc FTP",
                                                             "specialtyId": "ortho"}})
            targets[name] = {"sessionId": session, "patientId": patient}
        plain = os.path.join(homes["after"], "plain")
        ref_root = os.path.join(homes["after"], "reference")
        os.makedirs(plain)
        os.makedirs(ref_root)
        times = {k: [] for k in ("before part", "after part", "before final", "after final", "pyftpdlib",
                                 "cache", "fdatasync", "started fdatasync")}
        server = pyftpdlib_server(ref_root, 2122)
        try:
            for run in range(opts.runs):
                for name in (("before", "after") if run % 2 == 0 else ("after", "before")):
                    app = apps[name]
                    upload_dir = app.call("ftp_start_server", targets[name])["uploadPath"]
                    creds = app.call("ftp_get_credentials")
                    clear(upload_dir)
                    times[name + " part"].append(upload(2121, creds["username"], creds["password"], files, ".part"))
                    clear(upload_dir)
                    times[name + " final"].append(upload(2121, creds["username"], creds["password"], files, REFUSED))
                    drained(app)
                    clear(upload_dir)
                    app.call("ftp_stop_server")
                clear(ref_root)
                times["pyftpdlib"].append(upload(2122, "bench", "benchpass", files, ".part"))
                times["cache"].append(disk_loop(files, plain, flush=False))
                times["fdatasync"].append(disk_loop(files, plain, flush=True))
                times["started fdatasync"].append(disk_loop(files, plain, flush=True, started=True))
                clear(plain)
                print("run %d: %s (load %.1f)" % (run + 1, ", ".join("%s %.2f" % (k, v[-1]) for k, v in times.items()),
                                                   os.getloadavg()[0]), flush=True)
        finally:
            server.kill()
    finally:
        for name, app in apps.items():
            app.close()
            if not os.environ.get("OSTREL_BENCH_KEEP"):
                shutil.rmtree(homes[name], ignore_errors=True)
    med = {k: statistics.median(v) for k, v in times.items()}
    print()
    print("%d files, %.1f MiB; %d runs of each, in turn" % (len(files), mib, opts.runs))
    print("| path | before: median (s) | after: median (s) | change |")
    print("|---|---|---|---|")
    for path, key in ((".part names (the photo flushed, nothing queued)", "part"),
                      ("final names (held, noted, flushed, name freed, queued)", "final")):
        b, a = med["before " + key], med["after " + key]
        print("| %s | %.3f | %.3f | %+.1f %% |" % (path, b, a, (a / b - 1) * 100))
    print("| python3-pyftpdlib (never flushes) | %.3f | | |" % med["pyftpdlib"])
    print("| plain loop, page cache only | %.3f | | |" % med["cache"])
    print("| plain loop, fdatasync per file | %.3f | | |" % med["fdatasync"])
    print("| plain loop, write-back started every 4 MiB, fdatasync per file | %.3f | | |" % med["started fdatasync"])
    print(watch.figure_line("time after / before, .part names", med["after part"] / med["before part"], 1.10))
    print(watch.figure_line("time after / before, final names", med["after final"] / med["before final"], 1.10))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(TOP, "build", "ostrel"))
    parser.add_argument("--files", type=int, default=50)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default=os.path.join(TOP, "build", "bench-ftp"))
    parser.add_argument("--before", help="another build to compare with, run in turn (uploads only)")
    opts = parser.parse_args()
    if os.environ.get("OSTREL_IN_NETNS") != "1":
        os.execv(NETNS, [NETNS, sys.executable] + sys.argv)
    watch = load_guard.watch_run()

    files = make_files(os.path.join(opts.work, "photos"), opts.files)
    total = sum(os.path.getsize(p) for p in files)
    mib = total / (1024 * 1024)
    print("files: %d JPEGs of 6000x4000, %.1f MiB in all" % (len(files), mib))
    if opts.before:
        compare(opts, files, mib, watch)
        return

    home = tempfile.mkdtemp(prefix="ostrel-bench-ftp-")
    app = Headless(os.path.abspath(opts.binary), home)
    try:
        app.call("catalog_create", {"params": {"path": os.path.join(home, "Catalogue")}})
        patient = app.call("patient_create", {"params": {"nom": "Banc", "prenom": "Essai"}})
        session = app.call("session_create", {"params": {"patientId": patient, "title": "Banc FTP",
                                                         "specialtyId": "ortho"}})
        info = app.call("ftp_start_server", {"sessionId": session, "patientId": patient})
        creds = app.call("ftp_get_credentials")
        upload_dir = info["uploadPath"]
        time.sleep(1.0)
        idle = app.rss_kib()

        ours, ref, cp_times, peaks = [], [], [], []
        ref_root = os.path.join(home, "reference")
        os.makedirs(ref_root)
        cp_root = os.path.join(home, "cp")
        os.makedirs(cp_root)
        server = pyftpdlib_server(ref_root, 2122)
        try:
            for run in range(opts.runs):
                clear(upload_dir)
                peak = [idle]
                stop = threading.Event()

                def sample():
                    while not stop.is_set():
                        peak[0] = max(peak[0], app.rss_kib())
                        time.sleep(0.02)

                sampler = threading.Thread(target=sample)
                sampler.start()
                ours.append(upload(2121, creds["username"], creds["password"], files, ".part"))
                stop.set()
                sampler.join()
                peaks.append(peak[0] - idle)
                pending = app.call("ftp_pending_transfers")
                assert pending["ingesting"] == 0, pending

                clear(ref_root)
                ref.append(upload(2122, "bench", "benchpass", files, ".part"))

                clear(cp_root)
                start = time.perf_counter()
                subprocess.run(["cp"] + files + [cp_root], check=True)
                cp_times.append(time.perf_counter() - start)
                print("run %d: ours %.2f s, pyftpdlib %.2f s, cp %.2f s, memory +%.1f MiB" %
                      (run + 1, ours[-1], ref[-1], cp_times[-1], peaks[-1] / 1024))
        finally:
            server.kill()

        clear(upload_dir)
        start = time.perf_counter()
        upload(2121, creds["username"], creds["password"], files, "")
        sent = time.perf_counter() - start
        drained(app)
        imported = time.perf_counter() - start
        photos = app.call("photo_list_by_session", {"sessionId": session})

        final = []
        for run in range(opts.runs):
            clear(upload_dir)
            final.append(upload(2121, creds["username"], creds["password"], files, REFUSED))
            drained(app)
            print("final names, run %d: %.2f s" % (run + 1, final[-1]))
        app.call("ftp_stop_server")

        def rate(seconds):
            return mib / seconds

        m_ours, m_ref, m_cp = statistics.median(ours), statistics.median(ref), statistics.median(cp_times)
        print()
        print("| path | median time (s) | throughput (MiB/s) |")
        print("|---|---|---|")
        m_final = statistics.median(final)
        print("| ostrel FTP server (.part names) | %.2f | %.0f |" % (m_ours, rate(m_ours)))
        print("| ostrel FTP server (final names: held and noted before 226, queued) | %.2f | %.0f |" %
              (m_final, rate(m_final)))
        print("| python3-pyftpdlib %s | %.2f | %.0f |" % (subprocess.run(
            [SYSTEM_PYTHON, "-c", "import pyftpdlib; print(pyftpdlib.__ver__)"], capture_output=True,
            text=True).stdout.strip(), m_ref, rate(m_ref)))
        print("| cp | %.2f | %.0f |" % (m_cp, rate(m_cp)))
        print()
        print(watch.figure_line("ratio ours / pyftpdlib", m_ref / m_ours, 0.8, at_least=True))
        print("resident memory: idle %.1f MiB, peak while uploading +%.1f MiB (goal <= 64 MiB)" %
              (idle / 1024, max(peaks) / 1024))
        print("final names: sent in %.2f s, all %d imported after %.2f s (%d photos in the session)" %
              (sent, len(files), imported, len(photos)))
    finally:
        app.close()
        if not os.environ.get("OSTREL_BENCH_KEEP"):
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
