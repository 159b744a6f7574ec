#!/usr/bin/env python3
"""Nikon Wi-Fi capture in the real window, against the PTP/IP camera
simulator on loopback (tests/tools/ptpip_camera): the practitioner opens a
session (capture tab), pairs the body by its PIN through the commands the
capture panel will call, takes a photo on the camera and sees it arrive in
the open session's filmstrip and in `photo_list_by_session`; a photo taken
before the connection waits in the photo buffer and is imported by hand.
Screenshots of each step go to the artifacts folder."""
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "ptpip_camera"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
from sim_client import CameraProcess  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
from session_fixture import sha256  # noqa: E402

PATIENT = ("Lefèvre", "Jules")
TITLE = "Contrôle Wi-Fi"


def shot(s, name):
    return fe.shot(s, name, "nikon")


class NikonCaptureInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-nikon-home-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = os.path.join(cls.home, "Appareil")
        os.makedirs(cls.files)
        cls.earlier = os.path.join(cls.files, "earlier.jpg")
        cls.live = os.path.join(cls.files, "live.jpg")
        subprocess.run(["convert", "-size", "800x600", "gradient:#a04040-#181818", cls.earlier], check=True)
        subprocess.run(["convert", "-size", "800x600", "gradient:#4040a0-#181818", cls.live], check=True)

    def fill(self, s):
        self.create_session(s, PATIENT, TITLE)

    def strip(self, s):
        return s.script("return [...document.querySelectorAll('.fs-item[data-photo-id]')]"
                        ".map(e => e.getAttribute('data-photo-id'))")

    def photos(self, s):
        return {p["filename"]: p for p in s.ok("photo_list_by_session", {"sessionId": self.session})}

    def test_pair_shoot_and_import_a_buffered_photo(self):
        objects = [{"handle": 3, "name": "DCIM/100NIKON/DSC_0003.JPG", "file": self.earlier}]
        with Session(fe.BINARY, home=self.home) as s, CameraProcess({"objects": objects, "pin": [2, 7, 1, 8, 2, 8]}) as cam:
            p = fe.Page(s)
            fd.sign_in_new_catalog(p, self.catalog, lambda: self.fill(s))
            self.open_patient_session(s, p, TITLE)
            p.wait_text("Aucune photo dans cette séance", 20)
            clicked = s.script("const t = [...document.querySelectorAll('.se-tabs [role=tab]')]"
                               ".find(b => b.textContent.trim() === 'Capture'); if (t) t.click(); return !!t")
            self.assertTrue(clicked, "no Capture tab in the session screen")
            wait_until(lambda: s.script("const t = [...document.querySelectorAll('.se-tabs [role=tab]')]"
                                        ".find(b => b.textContent.trim() === 'Capture');"
                                        "return !!t && t.getAttribute('aria-selected') === 'true'"),
                       10, 0.1, what="the capture tab open")
            shot(s, "01-session-capture-tab")

            with self.subTest("pairing by PIN"):
                started = s.ok("nikon_start_pairing", {"addr": cam.addr, "sessionId": self.session,
                                                       "patientId": self.patient})
                self.assertEqual(started, {"pin": "271828", "cameraName": "Z 6_2001234"})
                self.assertEqual(s.ok("nikon_status")["pending"], True)
                self.assertIsNone(s.ok("nikon_confirm_pairing"))
                status = s.ok("nikon_status")
                self.assertEqual(status, {"pending": False, "connected": True, "eventLoopRunning": True,
                                          "cameraName": "Z 6_2001234"})
                self.assertEqual([x["cameraName"] for x in s.ok("nikon_list_profiles")], ["Z 6_2001234"])

            with self.subTest("the photo taken before the connection waits in the buffer"):
                items = wait_until(lambda: s.ok("nikon_buffer_list"), 30, 0.2, what="the buffered photo")
                self.assertEqual([i["filename"] for i in items], ["DSC_0003.JPG"])
                self.assertEqual(sha256(items[0]["filePath"]), sha256(self.earlier))
                self.assertEqual(self.strip(s), [], "a buffered photo went into the session by itself")

            with self.subTest("a shot lands in the open session"):
                taken = cam.call({"op": "shoot", "name": "DCIM/100NIKON/DSC_0004.JPG", "file": self.live})
                photo = wait_until(lambda: self.photos(s).get("DSC_0004.JPG"), 60, 0.2,
                                   what="the live photo in photo_list_by_session")
                wait_until(lambda: photo["id"] in self.strip(s), 30, 0.2, what="the live photo in the filmstrip")
                self.assertIn("[nikon] downloaded", s.log_text())
                raw = os.path.join(self.catalog, "media", "patients", self.patient, "sessions", self.session, "raw")
                self.assertIn(taken["sha256"], [sha256(os.path.join(raw, f)) for f in os.listdir(raw)])
                shot(s, "02-live-photo")

            with self.subTest("the buffered photo imported by hand"):
                items = s.ok("nikon_buffer_list")
                done = s.ok("nikon_buffer_import", {"id": items[0]["id"], "sessionId": self.session,
                                                    "patientId": self.patient})
                self.assertEqual([d["filename"] for d in done], ["DSC_0003.JPG"])
                wait_until(lambda: done[0]["id"] in self.strip(s), 30, 0.2, what="the buffered photo in the filmstrip")
                self.assertEqual(sorted(self.photos(s)), ["DSC_0003.JPG", "DSC_0004.JPG"])
                self.assertEqual(s.ok("nikon_buffer_list")[0]["importedSessions"], [self.session])
                shot(s, "03-buffered-photo")

            with self.subTest("bad input changes nothing"):
                self.assertEqual(s.call("nikon_buffer_import", {"id": "inconnu", "sessionId": self.session,
                                                                "patientId": self.patient}),
                                 {"err": "Cette photo n'est plus dans le tampon."})
                self.assertEqual(s.call("nikon_start_pairing", {"addr": "pas une adresse", "sessionId": self.session,
                                                                "patientId": self.patient}),
                                 {"err": "invalid addr: invalid socket address syntax"})
                self.assertEqual(len(self.photos(s)), 2)

            with self.subTest("disconnection"):
                self.assertIsNone(s.ok("nikon_disconnect"))
                self.assertEqual(s.ok("nikon_status"), {"pending": False, "connected": False,
                                                        "eventLoopRunning": False, "cameraName": None})
                wait_until(lambda: cam.requests(0x1003), 10, 0.1, what="CloseSession")

            this_run = s.log_text()
            self.assert_clean_log(this_run)


if __name__ == "__main__":
    missing = [t for t in ("convert", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_nikon_capture: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
