#!/usr/bin/env python3
"""Phone capture in the real window: the session screen is opened on its
Capture tab, the ingest server session is opened with the method "mobile",
pairing is allowed, and a simulated phone (tests/tools/mobile_phone) joins
over port 9001's WebSocket and uploads JPEGs. The front end imports each
one into the open session and acknowledges it ("photo:ingested" reaches the
phone through notify_mobile_photo_status). Pausing, resuming and the status
are asked through the bridge; closing the session closes the phone's socket.

The test enters a network namespace of its own first (tests/capture/netns.sh)
so port 9001 never meets a parallel run and nothing leaves the machine."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PHONE = os.path.join(HERE, "..", "tools", "mobile_phone", "phone.py")

sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
from session_fixture import sha256  # noqa: E402

PATIENT = ("Moreau", "Inès")
TITLE = "Contrôle mobile"
PHONE_ID = {"deviceId": "e2e-phone-1", "deviceName": "Pixel du cabinet", "model": "Pixel 8", "os": "Android 15"}


def phone_steps(*steps):
    return [{"op": "connect"}, {"op": "recv"}, dict({"op": "identify"}, **PHONE_ID), {"op": "recv"}] + list(steps)


def run_phone(steps, background=False):
    script = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    json.dump(steps, script)
    script.close()
    cmd = ["/usr/bin/python3", PHONE, script.name, "--port", "9001"]
    if background:
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    out = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, check=True).stdout
    return json.loads(out)["steps"]


def http_status():
    with urllib.request.urlopen("http://127.0.0.1:9001/status", timeout=10) as r:
        return json.loads(r.read())


class MobileCaptureInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-mobile-home-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.photos = []
        for i, colors in enumerate(["#3070b0-#f0e0c0", "#b03070-#c0f0e0", "#30b070-#e0c0f0"]):
            path = os.path.join(cls.home, f"IMG_{i + 1:04d}.JPG")
            subprocess.run(["convert", "-size", "1600x1200", f"gradient:{colors}", "-quality", "90", path], check=True)
            cls.photos.append(path)

    def fill(self, s):
        self.create_session(s, PATIENT, TITLE)

    def test_phone_photos_are_imported_and_acknowledged(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, TITLE)
            self.open_capture_tab(s)
            self.assertEqual(ed.strip(), [])

            started = s.ok("ingest_start_server", {"method": "mobile", "sessionId": self.session,
                                                   "patientId": self.patient})
            self.assertEqual(list(started.keys()), ["address", "port", "method"])
            self.assertEqual(started["port"], 9001)
            self.assertEqual(started["method"], "mobile")
            self.assertEqual(s.ok("ingest_get_status", {}), "running")
            self.assertIsNone(s.ok("mobile_set_pairing_allowed", {"allowed": True}))
            connection = s.events("ingest:connection")
            self.assertTrue(any(e["payload"]["status"] == "connected" and e["payload"]["port"] == 9001
                                for e in connection), connection)

            # The capture session is switched on by a background task: the
            # phone tries again until it is identified.
            def identified():
                r = run_phone(phone_steps())
                return r[3].get("msg", {}).get("type") == "mobile:identified"
            wait_until(identified, 30, 0.3, what="the phone identified")

            uploads = [{"op": "upload", "file": f, "form": "multipart"} for f in self.photos]
            acks = [{"op": "recv_until", "type": "photo:ingested", "timeout": 60} for _ in self.photos]
            r = run_phone(phone_steps(*uploads, *acks))
            for u in r[4:4 + len(self.photos)]:
                self.assertEqual(u["status"], 200, u)
            stored = [u["body"]["data"]["filename"] for u in r[4:4 + len(self.photos)]]
            acked = [a["msg"]["payload"] for a in r[4 + len(self.photos):]]
            self.assertEqual(sorted(a["filename"] for a in acked), sorted(stored), r)
            self.assertTrue(all(a["success"] is True and "error" not in a for a in acked), acked)

            listed = s.ok("photo_list_by_session", {"sessionId": self.session})
            self.assertEqual(len(listed), len(self.photos))
            raw_hashes = sorted(sha256(x["rawPath"] if os.path.isabs(x["rawPath"])
                                       else os.path.join(self.catalog, x["rawPath"])) for x in listed)
            self.assertEqual(raw_hashes, sorted(sha256(f) for f in self.photos))
            wait_until(lambda: len(ed.strip()) == len(self.photos), 30, 0.1, what="the photos in the filmstrip")
            fe.shot(s, "mobile-01-photos-arrived", "mobile")
            self.assertEqual(len(s.events("mobile:photo")), len(self.photos))
            self.assertGreaterEqual(len(s.events("mobile:upload-start")), len(self.photos))

            # Pause and resume change nothing of the phone side.
            self.assertIsNone(s.ok("ingest_pause_server", {}))
            self.assertEqual(s.ok("ingest_get_status", {}), "paused")
            self.assertEqual(s.call("ingest_pause_server", {}), {"err": "Le serveur n'est pas en cours d'exécution"})
            self.assertIsNone(s.ok("ingest_resume_server", {}))
            self.assertEqual(s.ok("ingest_get_status", {}), "running")
            self.assertEqual(s.call("ingest_resume_server", {}), {"err": "Le serveur n'est pas en pause"})
            # A second opening while running answers the stored method.
            again = s.ok("ingest_start_server", {"method": "ftp", "sessionId": self.session, "patientId": self.patient})
            self.assertEqual((again["method"], again["port"]), ("mobile", 9001))

            # Closing the session closes the connected phone.
            waiting = run_phone(phone_steps({"op": "closed", "timeout": 60}), background=True)
            wait_until(lambda: http_status()["data"].get("deviceName") == PHONE_ID["deviceName"]
                       and len(s.events("mobile:connected")) >= 3, 30, 0.2, what="the phone connected")
            self.assertIsNone(s.ok("ingest_stop_server", {}))
            out, _ = waiting.communicate(timeout=60)
            closed = json.loads(out)["steps"][-1]
            self.assertEqual(closed.get("code"), 1005, closed)
            wait_until(lambda: http_status()["data"] == {"isConnected": False}, 30, 0.2, what="the phone gone")
            self.assertEqual(s.ok("ingest_get_status", {}), "stopped")
            refused = subprocess.run(["curl", "-sS", "-F", f"photo=@{self.photos[0]}", "http://127.0.0.1:9001/upload"],
                                     capture_output=True, text=True)
            self.assertIn("Aucune session de capture en cours sur ce poste", refused.stdout)

            this_run = s.log_text()
            self.assertIn("[MobileServer] Ack photo:ingested → mobile", this_run)
            self.assertIn("[MobileServer] Déconnexion du mobile pilotée par le desktop", this_run)
            self.assert_clean_log(this_run)


if __name__ == "__main__":
    missing = [t for t in ("convert", "curl", "ip", "unshare", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_mobile_capture: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
