#!/usr/bin/env python3
"""Practice-software bridge against a static file server.

A headless `ostrel` gets a catalog with one linked patient of N photos
(2560 px proxies from the import) and one edit (a quarter turn) on each of
the first E. A client then, over loopback:
  1. lists the patient with thumbnails (GET /vdds/media?thumbs=true) right
     after the import, when only the import thumbnails and the edited
     thumbnails of the E photos are kept,
  2. lists it again once the session's thumbnails were generated as the
     session screen has them generated on opening
     (generate_session_thumbnails_progressive): every thumbnail from the
     thumbnail cache,
  3. exports the E edited photos (POST /vdds/export);
and the same client fetches the same N thumbnails and E JPEGs, pre-made,
from `python3 -m http.server`. Peak memory of ostrel (VmHWM) is read before
and after the bridge work.

    bench/bridge/run_bench.py --binary build/ostrel [--photos 200] [--edits 20]
                              [--perf-export perf.data]
"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import load_guard  # noqa: E402


class Headless:
    def __init__(self, binary, home):
        env = dict(os.environ, HOME=home)
        for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            env.pop(k, None)
        self.p = subprocess.Popen([binary, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        self.n = 0
        self.lock = threading.Lock()
        # Answers are read on a thread of their own: the program's trace lines
        # must never fill the pipe while the client waits on HTTP.
        self.answers = {}
        self.generated = []  # photo ids of "thumbnail-generated", in order
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue  # trace lines of the program
            if isinstance(msg, dict) and "id" in msg:
                with self.cv:
                    self.answers[msg["id"]] = msg
                    self.cv.notify_all()
            elif isinstance(msg, dict) and msg.get("event") == "thumbnail-generated":
                with self.cv:
                    self.generated.append(msg["payload"]["photoId"])
                    self.cv.notify_all()

    def call(self, cmd, args):
        with self.lock:
            self.n += 1
            self.p.stdin.write(json.dumps({"id": self.n, "cmd": cmd, "args": args}) + "\n")
            self.p.stdin.flush()
            n = self.n
        with self.cv:
            self.cv.wait_for(lambda: n in self.answers or self.p.poll() is not None)
            msg = self.answers.pop(n, None)
        if msg is None:
            raise RuntimeError("ostrel ended")
        if "err" in msg:
            raise RuntimeError(f"{cmd}: {msg['err']}")
        return msg["ok"]

    def wait_generated(self, ids, start, timeout=900):
        """Waits until every id has a thumbnail-generated event at or after
        position `start`; answers the position reached."""
        want = set(ids)
        with self.cv:
            ok = self.cv.wait_for(lambda: want <= set(self.generated[start:]) or self.p.poll() is not None, timeout)
            if not ok or not want <= set(self.generated[start:]):
                raise RuntimeError(f"thumbnails not generated: {len(want - set(self.generated[start:]))} missing")
            return len(self.generated)

    def memory(self):
        fields = {}
        for line in open(f"/proc/{self.p.pid}/status"):
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM"):
                fields[k] = int(v.split()[0]) / 1024.0
        return fields

    def close(self):
        self.p.stdin.close()
        try:
            self.p.wait(20)
        except subprocess.TimeoutExpired:
            self.p.kill()


def fetch_all(port, paths, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    for p in paths:
        conn.request("GET", p, headers=headers or {})
        r = conn.getresponse()
        r.read()
        assert r.status == 200, (p, r.status)
    conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--photos", type=int, default=200)
    ap.add_argument("--edits", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--perf-export", help="perf record -g of the program during the export, into this file")
    a = ap.parse_args()
    watch = load_guard.watch_run()
    home = tempfile.mkdtemp(prefix="ostrel-bridge-bench-")
    try:
        src = os.path.join(home, "src")
        os.makedirs(src)
        for i in range(a.photos):
            colour = f"#{(i * 37) % 256:02x}{(i * 91) % 256:02x}{(i * 53) % 256:02x}"
            subprocess.run(["convert", "-size", "3000x2000", f"gradient:{colour}-#f0e0d0", "-quality", "90",
                            os.path.join(src, f"P{i:04d}.jpg")], check=True)
        app = Headless(os.path.abspath(a.binary), home)
        time.sleep(2)
        app.call("catalog_create", {"params": {"path": os.path.join(home, "catalog"), "practitioner_id": None}})
        patient = app.call("patient_create", {"params": {"nom": "Banc", "prenom": "Essai"}})
        app.call("patient_set_external_link", {"patientId": patient, "externalId": "900", "externalSystem": "pvs"})
        session = app.call("session_create", {"params": {"patientId": patient, "title": "Banc"}})
        files = sorted(os.path.join(src, f) for f in os.listdir(src))
        done = app.call("ingest_import_files", {"paths": files, "patientId": patient, "sessionId": session})
        ids = [d["id"] for d in done]
        for pid in ids[:a.edits]:
            app.call("photo_rotate_orientation", {"photoId": pid, "direction": "right"})
        # Each edit queues the photo's edited thumbnail.
        mark = app.wait_generated(ids[:a.edits], 0)
        bridge = json.load(open(os.path.join(home, ".local", "share", "io.ostrel.desktop", "vdds-bridge.json")))
        idle = app.memory()
        with open(f"/proc/{app.p.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak (VmHWM) starts again from here
        token = {"x-ostrel-token": bridge["token"]}
        conn = http.client.HTTPConnection("127.0.0.1", bridge["port"], timeout=3600)

        def listing(folder):
            t0 = time.perf_counter()
            q = urllib.parse.urlencode({"system": "pvs", "patid": "900", "thumbs": "true",
                                        "dir": os.path.join(home, folder)})
            conn.request("GET", "/vdds/media?" + q, headers=token)
            answer = json.loads(conn.getresponse().read())
            elapsed = time.perf_counter() - t0
            assert len(answer["items"]) == len(ids) and not answer["warnings"], answer["warnings"]
            return answer, elapsed

        _, t_list_import = listing("thumbs-import")
        # What the session screen does when it opens: every photo's thumbnail
        # into the thumbnail cache.
        app.call("generate_session_thumbnails_progressive", {"sessionId": session})
        app.wait_generated(ids, mark)
        listing_answer, t_list = listing("thumbs")

        out = os.path.join(home, "export")
        edited = [i["mmoid"] for i in listing_answer["items"] if i["photoId"] in ids[:a.edits]]

        def export():
            t0 = time.perf_counter()
            conn.request("POST", "/vdds/export", body=json.dumps({"mmoids": edited, "dir": out}),
                         headers=dict(token, **{"Content-Type": "application/json"}))
            answer = json.loads(conn.getresponse().read())
            elapsed = time.perf_counter() - t0
            assert len(answer["paths"]) == a.edits, answer["errors"]
            return answer, elapsed

        perf = None
        if a.perf_export:
            perf = subprocess.Popen(["perf", "record", "--call-graph", "dwarf,32768", "-o", a.perf_export, "-p",
                                     str(app.p.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        exported, t_export = export()
        if perf:
            perf.send_signal(2)
            perf.wait()

        # The same bytes from a static server.
        static = os.path.join(home, "static")
        os.makedirs(static)
        for i in listing_answer["items"]:
            shutil.copy(i["thumbnail"], static)
        for p in exported["paths"].values():
            shutil.copy(p, os.path.join(static, "full-" + os.path.basename(p)))
        server = subprocess.Popen([sys.executable, "-m", "http.server", "0", "--bind", "127.0.0.1"], cwd=static,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = server.stdout.readline()
        port = int(line.split("port ")[1].split()[0])
        names = sorted(os.listdir(static))

        def static_fetch(full):
            t0 = time.perf_counter()
            fetch_all(port, ["/" + n for n in names if n.startswith("full-") == full])
            return time.perf_counter() - t0

        # Bridge and static server take turns, so that both see the same
        # machine; each figure is the median of the rounds.
        lists, exports, s_lists, s_fulls = [t_list], [t_export], [], []
        for r in range(a.rounds):
            s_lists.append(static_fetch(False))
            s_fulls.append(static_fetch(True))
            if r + 1 < a.rounds:
                lists.append(listing("thumbs")[1])
                exports.append(export()[1])
        after = app.memory()
        t_list, t_export = statistics.median(lists), statistics.median(exports)
        s_list, s_export = statistics.median(s_lists), statistics.median(s_fulls)
        server.terminate()
        app.close()
        print(json.dumps({
            "photos": a.photos, "edits": a.edits,
            "bridge_list_after_import_s": round(t_list_import, 3),
            "ratio_thumbs_after_import": round(t_list_import / s_list, 1),
            "bridge_list_thumbs_s": round(t_list, 3), "static_thumbs_s": round(s_list, 3),
            "ratio_thumbs": round(t_list / s_list, 1),
            "bridge_export_s": round(t_export, 3), "static_full_s": round(s_export, 3),
            "ratio_export": round(t_export / s_export, 1),
            "idle_rss_mib": round(idle["VmRSS"], 1), "peak_hwm_mib": round(after["VmHWM"], 1),
            "peak_above_idle_mib": round(after["VmHWM"] - idle["VmRSS"], 1),
            "load": watch.finish().as_dict()}, indent=1))
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
