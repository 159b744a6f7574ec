#!/usr/bin/env python3
"""A practice's first day on the export screen, in the real window.

- "Exemple :" shows the path as this system writes it (forward slashes under
  a folder of this system).
- The face models ship with the program: the eyes of the two photos (which
  show no face) are looked for and the search ends; the privacy bar never
  says that detection is not available here (tests/frontend/
  test_export_landmarker.py shows it on a workstation without them).
- "Exporter la planche" with a destination already chosen writes the board
  into the patient/date sub-folders the ordinary export uses, without asking
  for a folder; on a workstation with no destination yet, a cancelled folder
  picker leaves a calm notice and nothing written, and the next try asks
  again and writes there."""
import glob
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
from test_export_screen import Export  # noqa: E402

PATIENT = ("Martin", "Sophie")
TITLE = "Avant traitement"
NAMES = ["avant.jpg", "apres.jpg"]
UNAVAILABLE = "Détection automatique des yeux indisponible sur ce poste"
CANCELLED = "Export de la planche annulé : aucun dossier choisi."


def shot(s, name):
    return fe.shot(s, name, "first-day-export")


def today():
    return time.strftime("%d-%m-%Y")


class FirstDayExport:
    """Mixin: a session of two photos, opened on the export screen the user's way."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        src = os.path.join(cls.home, "Appareil")
        os.makedirs(src)
        cls.files = []
        for name, colour in zip(NAMES, ("#c06040", "#4060c0")):
            path = os.path.join(src, name)
            subprocess.run(["convert", "-size", "1200x900", f"gradient:{colour}-#202020", "-quality", "92", path],
                           check=True)
            cls.files.append(path)
        cls.out = os.path.join(cls.home, "Exports")
        os.makedirs(cls.out)

    def fill(self, s):
        self.ids = self.create_session_with_photos(s, PATIENT, TITLE, self.files)

    def open_export(self, s, p):
        ed = se.Screen(s)
        self.open_patient_session(s, p, TITLE)
        wait_until(lambda: len(ed.strip()) == 2, 60, 0.2, what="two photos in the strip")
        ed.key("a", ctrl=True)
        ed.key("e", ctrl=True)
        ex = Export(s)
        wait_until(ex.shown, 60, 0.2, what="the export screen")
        p.wait_text("Images (2)")
        return ex

    def board(self, s, ex):
        ex.click("Planche", within=".exp-toolbar")
        wait_until(lambda: s.script("return !!document.querySelector('[data-testid=export-board] [data-testid=board-view]')"),
                   60, 0.2, what="the board editor")
        ex.click("Placer automatiquement")
        wait_until(lambda: s.script("return [...document.querySelectorAll('.board-cell')]"
                                    ".filter(c => c.dataset.photoId).length") == 2, 30, 0.2, what="both photos placed")

    def banner(self, s):
        return s.script("const b = document.querySelector('.board-banner'); return b ? {text: b.innerText,"
                        " error: b.classList.contains('error')} : null")

    def boards_under(self, folder):
        return sorted(glob.glob(os.path.join(folder, "**", "Planche*.jpg"), recursive=True))


class ExampleDetectionAndBoard(FirstDayExport, sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-first-day-export-"

    def test_example_path_detection_notice_and_board_to_the_chosen_folder(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            ex = self.open_export(s, p)

            with self.subTest("the shipped face models look for the eyes, and the search ends"):
                bar = lambda: s.script("return document.querySelector('[data-testid=export-privacy]').innerText")
                try:
                    wait_until(lambda: s.log_text().count("[faceLandmarker] 0 visage(s), 0 bande(s)") == 2
                               and "Détection des yeux en cours" not in bar(), 180, 0.3,
                               what="both photos searched")
                except TimeoutError:
                    raise AssertionError(f"the privacy bar reads {bar()!r}") from None
                self.assertIn("Flouter une zone", bar())
                self.assertNotIn(UNAVAILABLE, bar())
                shot(s, "01-eyes-searched")

            with self.subTest("the example path with this system's separators"):
                ex.choose_folder(self.out)
                example = s.script("return document.querySelector('[data-testid=export-example]').innerText")
                self.assertNotIn("\\", example)
                self.assertTrue(example.startswith(f"Exemple : {self.out}/Sophie Martin/{today()}/"), example)
                shot(s, "02-example-path")

            with self.subTest("the board goes to the chosen folder's patient/date sub-folder, without asking"):
                self.board(s, ex)
                ex.click("Exporter la planche")
                try:
                    wait_until(lambda: self.boards_under(self.out), 120, 0.3, what="the board's file")
                except TimeoutError:
                    raise AssertionError(f"no board written; the banner reads {self.banner(s)}") from None
                written = self.boards_under(self.out)
                self.assertEqual(len(written), 1, written)
                self.assertEqual(os.path.dirname(written[0]), os.path.join(self.out, "Sophie Martin", today()))
                wait_until(lambda: (self.banner(s) or {}).get("text", "").startswith("Planche exportée"), 60, 0.2,
                           what="the board's notice")
                shot(s, "03-board-in-the-patient-folder")
            self.assert_clean_log(s.log_text())


class BoardWithoutDestination(FirstDayExport, sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-first-day-board-"

    def test_a_cancelled_picker_leaves_a_calm_notice_and_nothing_written(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            ex = self.open_export(s, p)
            self.board(s, ex)
            s.ok("plugin:automation|push_dialog_answer", {"answer": None})
            ex.click("Exporter la planche")
            try:
                wait_until(lambda: CANCELLED in (self.banner(s) or {}).get("text", ""), 30, 0.2,
                           what="the cancelled notice")
            except TimeoutError:
                raise AssertionError(f"the banner reads {self.banner(s)}") from None
            self.assertFalse(self.banner(s)["error"])
            self.assertTrue(s.script("return [...document.querySelectorAll('button')]"
                                     ".some(b => b.textContent.trim() === 'Exporter la planche' && !b.disabled)"))
            self.assertEqual(self.boards_under(self.home), [])
            shot(s, "04-picker-cancelled")

            s.ok("plugin:automation|push_dialog_answer", {"answer": self.out})
            ex.click("Exporter la planche")
            wait_until(lambda: self.boards_under(self.out), 120, 0.3, what="the board's file")
            self.assertEqual(os.path.dirname(self.boards_under(self.out)[0]),
                             os.path.join(self.out, "Sophie Martin", today()))
            self.assertEqual(s.script("return document.querySelector('[data-testid=export-folder]')?.value"), self.out)
            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_first_day_export: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
