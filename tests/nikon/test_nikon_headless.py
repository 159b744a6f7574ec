#!/usr/bin/env python3
"""The Nikon commands of the real program (its headless command mode, a
private HOME), against the PTP/IP camera simulator on loopback: a catalog,
a patient and a session made by command; pairing by PIN; a photo taken
before the connection kept in the photo buffer; a live shot imported into
the session with the bytes the camera served; the buffered photo imported
by hand; bad input refused with its text and nothing half-written; the
disconnection; and the program's exit with a camera still connected.

usage: test_nikon_headless.py PATH_TO_OSTREL   (run inside tests/nikon/netns.sh)
"""
import hashlib
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "ptpip_camera"))
from sim_client import CameraProcess  # noqa: E402

BINARY = None


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Headless:
    """ostrel --headless: one JSON request per line in, answers and events out."""

    def __init__(self, binary, home, prefix=()):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        env["HOME"] = home
        self.errors = open(os.path.join(home, "stderr.txt"), "w")
        # `prefix`: a command the program runs under (strace).
        self.proc = subprocess.Popen([*prefix, binary, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.errors, text=True, env=env)
        self.next_id = 0
        self.answers = {}
        self.events = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                obj = json.loads(line)
            except ValueError:
                continue  # a library's own print
            with self.cond:
                if isinstance(obj, dict) and "event" in obj:
                    self.events.append((obj["event"], obj.get("payload")))
                elif isinstance(obj, dict) and "id" in obj:
                    self.answers[obj["id"]] = obj
                self.cond.notify_all()

    def call(self, cmd, args=None, timeout=120):
        self.next_id += 1
        rid = self.next_id
        self.proc.stdin.write(json.dumps({"id": rid, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        with self.cond:
            if not self.cond.wait_for(lambda: rid in self.answers, timeout):
                raise TimeoutError(cmd)
            return self.answers.pop(rid)

    def ok(self, cmd, args=None):
        r = self.call(cmd, args)
        if "err" in r:
            raise AssertionError("%s: %s" % (cmd, r["err"]))
        return r["ok"]

    def err(self, cmd, args=None):
        r = self.call(cmd, args)
        if "err" not in r:
            raise AssertionError("%s answered %r" % (cmd, r.get("ok")))
        return r["err"]

    def named(self, name):
        with self.cond:
            return [p for e, p in self.events if e == name]

    def wait_event(self, name, count=1, timeout=60):
        with self.cond:
            if not self.cond.wait_for(lambda: sum(1 for e, _ in self.events if e == name) >= count, timeout):
                raise TimeoutError("event %s x%d; seen: %s" % (name, count, sorted({e for e, _ in self.events})))

    def close(self, timeout=60):
        self.proc.stdin.close()
        code = self.proc.wait(timeout)
        self.reader.join(5)
        self.proc.stdout.close()
        self.errors.close()
        return code


def wait_until(predicate, timeout=30, what="condition"):
    end = time.time() + timeout
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(what)


class NikonHeadless(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="ostrel-nikon-home-")
        self.files = os.path.join(self.home, "files")
        os.makedirs(self.files)

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def jpeg(self, name, colour):
        path = os.path.join(self.files, name)
        subprocess.run(["convert", "-size", "320x240", "gradient:%s-white" % colour, path], check=True)
        return path

    def test_pairing_live_photo_and_buffer(self):
        earlier = self.jpeg("earlier.jpg", "red")
        live = self.jpeg("live.jpg", "blue")
        app = Headless(BINARY, self.home)
        exited = False
        try:
            catalog = os.path.join(self.home, "Catalogue")
            app.ok("catalog_create", {"params": {"path": catalog}})
            patient = app.ok("patient_create", {"params": {"nom": "Martin", "prenom": "Léa"}})
            session = app.ok("session_create", {"params": {"patientId": patient, "title": "Bilan"}})

            objects = [{"handle": 7, "name": "DCIM/100NIKON/DSC_0007.JPG", "file": earlier}]
            with CameraProcess({"objects": objects, "pin": [3, 1, 4, 1, 5, 9]}) as cam:
                # Bad input first: refused with its text, nothing stored.
                self.assertEqual(app.err("nikon_start_pairing", {"addr": "127.0.0.1", "sessionId": session,
                                                                 "patientId": patient}),
                                 "invalid addr: invalid socket address syntax")
                self.assertEqual(app.err("nikon_confirm_pairing"), "no pending pairing")
                self.assertIn("missing required key windowMs", app.err("nikon_scan", {}))
                self.assertIn("invalid type", app.err("nikon_buffer_delete", {"ids": "x"}))

                started = app.ok("nikon_start_pairing", {"addr": cam.addr, "sessionId": session, "patientId": patient})
                self.assertEqual(started, {"pin": "314159", "cameraName": "Z 6_2001234"})
                self.assertIsNone(app.ok("nikon_confirm_pairing"))

                # The photo taken before the connection goes to the buffer.
                app.wait_event("nikon-buffer-idle")
                self.assertEqual(app.named("nikon-buffer-idle"), [1])
                items = app.ok("nikon_buffer_list")
                self.assertEqual([i["filename"] for i in items], ["DSC_0007.JPG"])
                self.assertEqual(sha256(items[0]["filePath"]), sha256(earlier))
                self.assertTrue(os.path.isfile(items[0]["thumbPath"]))

                # A live shot lands in the session.
                shot = cam.call({"op": "shoot", "name": "DCIM/100NIKON/DSC_0008.JPG", "file": live})
                app.wait_event("nikon-image-imported")
                photos = app.ok("photo_list_by_session", {"sessionId": session})
                self.assertEqual([p["filename"] for p in photos], ["DSC_0008.JPG"])
                raw = os.path.join(catalog, "media", "patients", patient, "sessions", session, "raw")
                self.assertEqual([sha256(os.path.join(raw, f)) for f in os.listdir(raw)], [shot["sha256"]])
                self.assertEqual(os.listdir(os.path.join(catalog, "upload")), [])

                # The buffered photo, imported by hand.
                done = app.ok("nikon_buffer_import", {"id": items[0]["id"], "sessionId": session, "patientId": patient})
                self.assertEqual([d["filename"] for d in done], ["DSC_0007.JPG"])
                self.assertEqual(len(app.ok("photo_list_by_session", {"sessionId": session})), 2)
                self.assertEqual(app.ok("nikon_buffer_list")[0]["importedSessions"], [session])
                self.assertEqual(app.err("nikon_buffer_import", {"id": "gone", "sessionId": session,
                                                                "patientId": patient}),
                                 "Cette photo n'est plus dans le tampon.")

                status = app.ok("nikon_status")
                self.assertEqual(status, {"pending": False, "connected": True, "eventLoopRunning": True,
                                          "cameraName": "Z 6_2001234"})
                profiles = app.ok("nikon_list_profiles")
                self.assertEqual([p["lastAddr"] for p in profiles], [cam.addr])

                # The program ends with the camera still connected: the loop
                # closes the PTP session on its way out.
                self.assertEqual(app.close(), 0)
                exited = True
                wait_until(lambda: cam.requests(0x1003), 10, "CloseSession at exit")
                self.assertEqual(cam.requests(0x1003)[0]["params"], [1])
        finally:
            if not exited:
                app.proc.kill()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    BINARY = os.path.abspath(sys.argv.pop(1))
    if shutil.which("convert") is None:
        print("test_nikon_headless: ImageMagick missing; test skipped")
        sys.exit(77)
    unittest.main()
