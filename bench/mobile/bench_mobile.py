#!/usr/bin/env python3
"""Phone upload benchmark of the port-9001 server, side by side with a
minimal python3 http.server sink.

usage: bench/mobile/bench_mobile.py [--binary build/ostrel] [--files 50] [--runs 3] [--phones 8]

Runs inside a network namespace of its own (it re-enters itself through
tests/capture/netns.sh, as root): everything goes over loopback.

1. 50 JPEGs of 24 MP (6000 x 4000), each with content of its own (made once,
   shared with bench/ftp: build/bench-ftp/photos).
2. The application runs headless (`ostrel --headless`) on a new catalog with
   the ingest server session opened with the method "mobile" and pairing
   allowed. One phone, identified on "/ws" from 127.0.0.1 (its socket open
   all along), posts the 50 files one after another as multipart/form-data
   over one keep-alive HTTP/1.1 connection to "/upload", `--runs` times; the same
   client posts the same bodies to a minimal http.server sink (HTTP/1.1,
   each body written to a file). Throughput: total bytes / wall time,
   median of the runs.
3. Then `--phones` phones upload at once (each the 50 files, from its own
   connection and its own address, 127.0.0.2 on, where its socket is
   identified) while the resident memory of the ostrel process is sampled
   every 5 ms: peak minus the idle value measured just before, against
   3 x phones x the largest body.
"""
import argparse
import http.client
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
NETNS = os.path.join(TOP, "tests", "capture", "netns.sh")
sys.path.insert(0, os.path.join(TOP, "bench", "ftp"))
sys.path.insert(0, os.path.join(TOP, "tests", "tools", "mobile_phone"))
from bench_ftp import Headless, make_files  # noqa: E402
from phone import IdentifiedPhone, multipart_body  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import load_guard  # noqa: E402

SINK = r'''
import os, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
folder = sys.argv[1]
class Sink(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    n = 0
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        Sink.n += 1
        with open(os.path.join(folder, "upload-%d" % Sink.n), "wb") as f:
            f.write(body)
        answer = b'{"success":true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
    def log_message(self, *args):
        pass
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), Sink).serve_forever()
'''


def bodies(files):
    out = []
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        boundary = "----bench" + uuid.uuid4().hex
        out.append((multipart_body(os.path.basename(path), data, boundary),
                    "multipart/form-data; boundary=" + boundary))
    return out


def post_all(port, posts, source=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300,
                                      source_address=(source, 0) if source else None)
    start = time.perf_counter()
    for body, ctype in posts:
        conn.request("POST", "/upload", body=body, headers={"Content-Type": ctype})
        resp = conn.getresponse()
        resp.read()
        if resp.status != 200:
            raise RuntimeError("upload answered %d" % resp.status)
    elapsed = time.perf_counter() - start
    conn.close()
    return elapsed


def clear(folder):
    """Empties the folder, the notes of acknowledged uploads ("pending") included."""
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isdir(path):
            clear(path)
        else:
            os.remove(path)


def wait_port(port):
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/health")
            c.getresponse().read()
            c.close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("port %d not serving" % port)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(TOP, "build", "ostrel"))
    parser.add_argument("--files", type=int, default=50)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--phones", type=int, default=8)
    parser.add_argument("--work", default=os.path.join(TOP, "build", "bench-ftp"))
    opts = parser.parse_args()
    if os.environ.get("OSTREL_IN_NETNS") != "1":
        os.execv(NETNS, [NETNS, sys.executable] + sys.argv)
    watch = load_guard.watch_run()

    files = make_files(os.path.join(opts.work, "photos"), opts.files)
    posts = bodies(files)
    total = sum(len(b) for b, _ in posts)
    largest = max(len(b) for b, _ in posts)
    mib = total / (1024 * 1024)
    print("files: %d JPEGs of 6000x4000, %.1f MiB of multipart bodies, largest %.1f MiB"
          % (len(files), mib, largest / (1024 * 1024)))

    home = tempfile.mkdtemp(prefix="ostrel-bench-mobile-")
    app = Headless(os.path.abspath(opts.binary), home)
    sink_dir = tempfile.mkdtemp(prefix="ostrel-bench-sink-")
    sink = subprocess.Popen(["/usr/bin/python3", "-c", SINK, sink_dir, "9101"])
    phones = []
    try:
        app.call("catalog_create", {"params": {"path": os.path.join(home, "Catalogue")}})
        patient = app.call("patient_create", {"params": {"nom": "Banc", "prenom": "Mobile"}})
        session = app.call("session_create", {"params": {"patientId": patient, "title": "Banc mobile",
                                                         "specialtyId": "ortho"}})
        app.call("ingest_start_server", {"method": "mobile", "sessionId": session, "patientId": patient})
        app.call("mobile_set_pairing_allowed", {"allowed": True})
        wait_port(9001)
        wait_port(9101)
        # The capture session is switched on by a background task; the phone
        # identifies once it is.
        deadline = time.time() + 20
        while True:
            try:
                phones.append(IdentifiedPhone("bench-phone-1"))
                break
            except RuntimeError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        while True:
            c = http.client.HTTPConnection("127.0.0.1", 9001, timeout=10)
            c.request("POST", "/upload", body=b"\xff\xd8\xffprobe\xff\xd9", headers={"Content-Type": "image/jpeg"})
            r = c.getresponse()
            r.read()
            c.close()
            if r.status == 200 or time.time() > deadline:
                break
            time.sleep(0.1)
        uploads = os.path.join(home, ".local", "share")
        uploads = [os.path.join(d, "mobile_uploads") for d, _, _ in os.walk(uploads)
                   if os.path.isdir(os.path.join(d, "mobile_uploads"))][0]
        clear(uploads)
        time.sleep(1.0)
        idle = app.rss_kib()

        ours, ref = [], []
        for _ in range(opts.runs):
            ours.append(post_all(9001, posts))
            clear(uploads)
            ref.append(post_all(9101, posts))
            clear(sink_dir)
        t_ours, t_ref = statistics.median(ours), statistics.median(ref)
        print("| ostrel port 9001 | %.2f s | %.0f MiB/s |" % (t_ours, mib / t_ours))
        print("| python3 http.server sink | %.2f s | %.0f MiB/s |" % (t_ref, mib / t_ref))
        print(watch.figure_line("ratio: the sink's time over ours", t_ref / t_ours, 0.8, at_least=True))

        time.sleep(1.0)
        idle = app.rss_kib()
        peak = [idle]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], app.rss_kib())
                time.sleep(0.005)
        sampler = threading.Thread(target=sample)
        sampler.start()
        sources = ["127.0.0.%d" % (2 + i) for i in range(opts.phones)]
        phones += [IdentifiedPhone("bench-phone-%d" % (2 + i), source=a) for i, a in enumerate(sources)]
        failed = []

        def phone_posts(source):
            try:
                post_all(9001, posts, source)
            except Exception as e:  # noqa: BLE001 - reported below
                failed.append("%s: %s" % (source, e))
        senders = [threading.Thread(target=phone_posts, args=(a,)) for a in sources]
        start = time.perf_counter()
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        if failed:
            raise RuntimeError("phones failed: " + "; ".join(failed))
        elapsed = time.perf_counter() - start
        stop.set()
        sampler.join()
        bound = 3 * opts.phones * largest / 1024
        print("%d phones at once: %.1f MiB in %.2f s; idle RSS %.1f MiB, peak +%.1f MiB (bound 3 x %d x %.1f MiB = %.1f MiB)"
              % (opts.phones, opts.phones * mib, elapsed, idle / 1024, (peak[0] - idle) / 1024, opts.phones,
                 largest / (1024 * 1024), bound / 1024))
        clear(uploads)
    finally:
        for p in phones:
            p.close()
        sink.kill()
        sink.wait()
        app.close()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(sink_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
