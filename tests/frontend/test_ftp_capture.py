#!/usr/bin/env python3
"""FTP capture in the real window: the session screen is opened on its
Capture tab, the FTP server is started for that session, a camera (curl)
uploads a photo to port 2121, and the photo appears both in the session's
photo list and in the open screen's filmstrip; then the server is stopped.

The test enters a network namespace of its own first (tests/capture/netns.sh:
loopback only, with a default route over loopback so that the workstation's
address is found) and starts its private keyring session in there, so port
2121 and the passive ports never meet a parallel run and nothing leaves the
machine."""
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
from session_fixture import sha256  # noqa: E402

PATIENT = ("Lefèvre", "Camille")
TITLE = "Bilan initial"


class FtpCaptureInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-ftp-home-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.photo = os.path.join(cls.home, "IMG_0001.JPG")
        subprocess.run(["convert", "-size", "1200x800", "gradient:#3070b0-#f0e0c0", "-quality", "90", cls.photo],
                       check=True)

    def fill(self, s):
        self.create_session(s, PATIENT, TITLE)

    def test_a_camera_upload_reaches_the_open_session(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, TITLE)
            self.open_capture_tab(s)
            self.assertEqual(ed.strip(), [])

            info = s.ok("ftp_start_server", {"sessionId": self.session, "patientId": self.patient})
            self.assertEqual(list(info.keys()), ["ipAddress", "port", "uploadPath"])
            self.assertEqual(info["port"], 2121)
            self.assertEqual(info["ipAddress"], "192.0.2.10")  # the namespace's route source
            status = s.ok("ftp_get_status", {})
            self.assertEqual(status, {"isRunning": True, "port": 2121, "connectedDevice": None})
            creds = s.ok("ftp_get_credentials", {})
            self.assertEqual(creds["username"], "ostrel")
            self.assertGreaterEqual(len(creds["password"]), 12)

            wrong = subprocess.run(["curl", "-sS", "-T", self.photo,
                                    f"ftp://{creds['username']}:not-it@127.0.0.1:2121/IMG_0001.JPG"],
                                   capture_output=True, text=True)
            self.assertNotEqual(wrong.returncode, 0)
            subprocess.run(["curl", "-sS", "--ftp-create-dirs", "-T", self.photo,
                            f"ftp://{creds['username']}:{creds['password']}@127.0.0.1:2121/DCIM/IMG_0001.JPG"],
                           check=True)

            def photos():
                return s.ok("photo_list_by_session", {"sessionId": self.session})
            listed = wait_until(lambda: photos(), 60, 0.2, what="the photo in the session")
            self.assertEqual(len(listed), 1)
            photo_id = listed[0]["id"]
            wait_until(lambda: ed.strip() == [photo_id], 30, 0.1, what="the photo in the filmstrip")
            fe.shot(s, "ftp-01-photo-arrived", "ftp")
            # The original was copied byte for byte, and the upload folder emptied.
            raw = os.path.join(self.catalog, listed[0]["rawPath"]) if not os.path.isabs(listed[0]["rawPath"]) \
                else listed[0]["rawPath"]
            self.assertEqual(sha256(raw), sha256(self.photo))
            wait_until(lambda: s.ok("ftp_pending_transfers", {}) == {"receiving": 0, "stalled": 0, "ingesting": 0},
                       30, 0.2, what="nothing pending")
            self.assertEqual([f for _, _, fs in os.walk(info["uploadPath"]) for f in fs], [])

            self.assertIsNone(s.ok("ftp_stop_server", {}))
            self.assertEqual(s.ok("ftp_get_status", {})["isRunning"], False)
            self.assertEqual(s.call("ftp_stop_server", {}), {"err": "Le serveur FTP n'est pas démarré"})
            refused = subprocess.run(["curl", "-sS", "--max-time", "10", f"ftp://127.0.0.1:2121/"],
                                     capture_output=True, text=True)
            self.assertNotEqual(refused.returncode, 0)

            this_run = s.log_text()
            self.assertIn("[FTP] ingéré, suppression", this_run)
            self.assertNotIn(creds["password"], this_run)
            self.assert_clean_log(this_run)


if __name__ == "__main__":
    missing = [t for t in ("convert", "curl", "ip", "unshare", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_ftp_capture: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
