#!/usr/bin/env python3
"""The hot folder in the real window: the session screen is opened on its
Capture tab, the hot folder is started on a folder for that session, another
process writes a JPEG into it slowly (in chunks, the file held open), and the
photo lands in catalog.db and in the open screen's filmstrip, with the
"hotfolder:" events in order; the source leaves the folder; then the hot
folder is stopped."""
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WRITER = os.path.join(HERE, "..", "capture", "hotfolder_writer.py")
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
from session_fixture import sha256  # noqa: E402

PATIENT = ("Garnier", "Élise")
TITLE = "Contrôle hot folder"

LISTEN = """
const done = arguments[arguments.length - 1];
window.__hotfolderEvents = [];
const names = ['hotfolder:started', 'hotfolder:stopped', 'hotfolder:file_waiting', 'hotfolder:file_ingesting',
               'hotfolder:file_detected', 'hotfolder:file_complete', 'hotfolder:error', 'hotfolder:duplicate',
               'hotfolder:file_ignored', 'ingest:done'];
Promise.all(names.map(n => window.__OSTREL__.event.listen(n, e => window.__hotfolderEvents.push(
  {name: n, payload: e.payload})))).then(() => done(true), err => done(String(err)));
"""


class HotFolderInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-hotfolder-home-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.watched = os.path.join(cls.home, "Tethering")
        os.makedirs(cls.watched)
        cls.photo = os.path.join(cls.home, "DSC_0042.JPG")
        subprocess.run(["convert", "-size", "1600x1000", "gradient:#b03070-#e0f0c0", "-quality", "92", cls.photo],
                       check=True)

    def fill(self, s):
        self.create_session(s, PATIENT, TITLE)

    def events(self, s):
        return s.script("return window.__hotfolderEvents")

    def test_a_photo_written_slowly_reaches_the_open_session(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, TITLE)
            self.open_capture_tab(s)
            self.assertEqual(ed.strip(), [])
            self.assertEqual(s.async_script(LISTEN), True)

            status = s.ok("hotfolder_get_status", {})
            self.assertEqual(status, {"isRunning": False, "watchPath": None, "savedWatchPath": None})
            missing = os.path.join(self.home, "absent")
            self.assertEqual(s.call("hotfolder_start", {"watchPath": missing, "sessionId": self.session,
                                                        "patientId": self.patient}),
                             {"err": "Le dossier n'existe pas ou n'est pas un répertoire: " + missing})
            # The FTP upload folder (or a folder inside it) is no hot folder:
            # FTP clients reach what is there.
            inside = os.path.join(self.catalog, "upload", "DCIM")
            os.makedirs(inside, exist_ok=True)
            self.assertEqual(s.call("hotfolder_start", {"watchPath": inside, "sessionId": self.session,
                                                        "patientId": self.patient}),
                             {"err": "Ce dossier est le dossier de réception FTP ou se trouve dedans : choisissez-en "
                                     "un autre pour le dossier surveillé (" + inside + ")"})
            os.rmdir(inside)

            info = s.ok("hotfolder_start", {"watchPath": self.watched, "sessionId": self.session,
                                            "patientId": self.patient})
            self.assertEqual(info, {"watchPath": self.watched})
            self.assertEqual(s.ok("hotfolder_get_status", {}),
                             {"isRunning": True, "watchPath": self.watched, "savedWatchPath": self.watched})

            # Another process writes the photo in 8 chunks, holding it open.
            target = os.path.join(self.watched, "DSC_0042.JPG")
            writer = subprocess.Popen([sys.executable, WRITER, self.home, self.photo, target, "chunks", "8"])
            self.assertEqual(writer.wait(60), 0)

            def rows():
                return self.query("SELECT id, original_filename FROM photos WHERE session_id = ?", self.session)
            found = wait_until(lambda: rows(), 90, 0.2, what="the photo's row in catalog.db")
            self.assertEqual(len(found), 1)
            photo_id = found[0][0]
            wait_until(lambda: ed.strip() == [photo_id], 30, 0.1, what="the photo in the filmstrip")
            wait_until(lambda: any(e["name"] == "hotfolder:file_complete" for e in self.events(s)), 30, 0.1,
                       what="hotfolder:file_complete")
            fe.shot(s, "hotfolder-01-photo-arrived", "hotfolder")
            self.assertFalse(os.path.exists(target))
            listed = s.ok("photo_list_by_session", {"sessionId": self.session})
            raw = listed[0]["rawPath"]
            raw = raw if os.path.isabs(raw) else os.path.join(self.catalog, raw)
            self.assertEqual(sha256(raw), sha256(self.photo))

            names = [e["name"] for e in self.events(s)]
            hot = [n for n in names if n.startswith("hotfolder:")]
            self.assertEqual(hot, ["hotfolder:started", "hotfolder:file_waiting", "hotfolder:file_ingesting",
                                   "hotfolder:file_detected", "hotfolder:file_complete"])
            self.assertLess(names.index("hotfolder:file_detected"), names.index("ingest:done"))
            self.assertLess(names.index("ingest:done"), names.index("hotfolder:file_complete"))
            complete = [e for e in self.events(s) if e["name"] == "hotfolder:file_complete"][0]
            self.assertEqual(complete["payload"], {"filename": "DSC_0042.JPG", "stage": "complete"})

            self.assertIsNone(s.ok("hotfolder_stop", {}))
            self.assertIsNone(s.ok("hotfolder_stop", {}))
            wait_until(lambda: "hotfolder:stopped" in [e["name"] for e in self.events(s)], 10, 0.1,
                       what="hotfolder:stopped")
            self.assertEqual([e["name"] for e in self.events(s)].count("hotfolder:stopped"), 1)
            self.assertEqual(s.ok("hotfolder_get_status", {}),
                             {"isRunning": False, "watchPath": None, "savedWatchPath": self.watched})

            this_run = s.log_text()
            self.assertIn("Hot Folder: fichier source supprimé: DSC_0042.JPG", this_run)
            self.assert_clean_log(this_run)


if __name__ == "__main__":
    missing = [t for t in ("convert", "lsof", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_hotfolder: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
