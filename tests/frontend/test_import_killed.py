#!/usr/bin/env python3
"""An import started in the real window and cut short by a kill. A
practitioner opens a patient's session, picks five photos on its Capture
tab, and the program dies in the middle of the import (SIGKILL on reaching
the third photo's commit, as a power cut would). Started again on the same
folders, the session shows the photos whose rows went in, each once, and
the session folders hold nothing else; the same five files imported again
bring in only the missing ones, and the folders then hold exactly the
files the rows name."""
import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import session_fixture as sf  # noqa: E402

PATIENT = ("Renaud", "Inès")
TITLE = "Contrôle 6 mois"
COLOURS = ["#b04040", "#40b040", "#4040b0", "#b0b040", "#40b0b0"]


def shot(s, name):
    return fe.shot(s, name, "import-killed")


class ImportKilledInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-import-killed-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = sf.make_gradient_photos(
            os.path.join(cls.home, "Sources"),
            [(f"IMG_{i + 1}.JPG", c, f"2026:06:0{i + 1} 10:00:00") for i, c in enumerate(COLOURS)], 1600, 1200)

    def fill(self, s):
        self.create_session(s, PATIENT, TITLE)
        s.ok("capture_token_set_device_name", {"name": "Fauteuil 1"})

    def photo_rows(self):
        return self.query("SELECT id, original_filename, raw_path, proxy_path, thumb_path FROM photos "
                          "WHERE session_id = ?", self.session)

    def session_folder(self):
        return os.path.join(self.catalog, "media", "patients", self.patient, "sessions", self.session)

    def session_files(self):
        """Every file under the session's folder (its staging folder included), relative to it."""
        folder = self.session_folder()
        return sorted(os.path.relpath(os.path.join(root, n), folder)
                      for root, _, names in os.walk(folder) for n in names)

    def assert_folder_holds_only_rows(self):
        """The session folder holds exactly the files its rows name, each photo once; the photos' names."""
        rows = self.photo_rows()
        folder = self.session_folder()
        named = sorted(os.path.relpath(p if os.path.isabs(p) else os.path.join(self.catalog, p), folder)
                       for r in rows for p in r[2:] if p)
        self.assertEqual(self.session_files(), named, "the session folder holds files that no row names, or lacks some")
        names = [r[1] for r in rows]
        self.assertEqual(len(names), len(set(names)), f"a photo stored twice: {names}")
        self.assertEqual(self.query("PRAGMA integrity_check")[0][0], "ok")
        return names

    def import_files(self, s, p):
        s.ok("plugin:automation|push_dialog_answer", {"answer": self.files})
        fd.click_text(s, "[data-testid=import-panel] button", "Fichiers")

    def open_capture(self, s, p):
        self.open_patient_session(s, p, TITLE)
        self.open_capture_tab(s)
        # The mode can be chosen once the capture state is read (the list is
        # disabled until then, as the user sees it).
        wait_until(lambda: s.script("const m = document.querySelector('[data-testid=capture-method]');"
                                    "return !!m && !m.disabled"), 60, 0.2, what="the capture view")
        if s.script("return document.querySelector('[data-testid=capture-method]').value") != "import":
            s.set_value("[data-testid=capture-method]", "import")
        try:
            wait_until(lambda: s.script("return !!document.querySelector('[data-testid=import-panel]')"), 60, 0.2,
                       what="the capture view on the import panel")
        except Exception as e:
            # Where the view stands, and what the capture said meanwhile.
            view = s.script("const v = document.querySelector('[data-testid=capture-view]');"
                            "const m = document.querySelector('[data-testid=capture-method]');"
                            "return v && {state: v.dataset.state, method: v.dataset.method, select: m && m.value,"
                            " disabled: m && m.disabled, text: v.innerText.slice(0, 300)}")
            said = [l for l in s.log_text().split("Application started")[-1].splitlines()
                    if "[CaptureMode]" in l or "[CaptureToken]" in l or "capture" in l.lower()][-15:]
            raise AssertionError(f"{e}; capture view: {view}; log: {said}") from e

    def test_import_killed_then_started_again(self):
        # ---- first run: dies at the third photo's commit ----
        with Session(fe.BINARY, home=self.home, env={"OSTREL_CRASH_AT": "import.placed_before_commit#3"}) as s:
            p = fe.Page(s)
            fd.sign_in_new_catalog(p, self.catalog, lambda: self.fill(s))
            pid = s.app_pid()
            self.open_capture(s, p)
            shot(s, "01-before-import")
            self.import_files(s, p)
            wait_until(lambda: not os.path.exists(f"/proc/{pid}"), 90, 0.2, what="the program killed mid-import")

        kept = self.photo_rows()
        self.assertEqual(len(kept), 2, "the two photos committed before the kill are kept")

        # ---- second run: the opening cleans what the kill left ----
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            p.wait_text("Gestion des patients", 60)
            line = "[Catalogue] Nettoyage à l'ouverture : "
            this_run = lambda: s.log_text().split("Application started")[-1]  # noqa: E731
            wait_until(lambda: line in this_run(), 60, 0.3, what="the opening's cleaning line")
            # The third photo's original, proxy and thumbnail were in place, its row not yet.
            said = this_run().split(line)[1].splitlines()[0]
            self.assertGreaterEqual(int(said.split()[0]), 3, said)
            with self.subTest("after the restart: the committed photos once, nothing else on disk"):
                self.open_capture(s, p)
                strip = "return [...document.querySelectorAll('.fs-item[data-photo-id]')].map(e => e.dataset.photoId)"
                wait_until(lambda: len(s.script(strip)) >= 2, 30, 0.2, what="the two photos in the strip")
                self.assertEqual(sorted(s.script(strip)), sorted(r[0] for r in kept))
                self.assertEqual(sorted(self.assert_folder_holds_only_rows()), sorted(r[1] for r in kept))
                shot(s, "02-after-restart")

            with self.subTest("the same files again: only the missing ones come in"):
                self.import_files(s, p)
                p.wait_text("3 photos importées · 2 déjà présentes", 90)
                names = self.assert_folder_holds_only_rows()
                self.assertEqual(sorted(names), [f"IMG_{i}.JPG" for i in range(1, 6)])
                shot(s, "03-imported-again")
            self.assert_clean_log(s.log_text().split("Application started")[-1])


if __name__ == "__main__":
    missing = [t for t in ("convert", "exiftool", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_import_killed: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
