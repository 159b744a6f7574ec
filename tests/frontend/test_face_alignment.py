#!/usr/bin/env python3
"""The comparison mode's automatic alignment in the real window, on a
laptop's screen (1280 x 800): a portrait (tests/fixtures/portrait.jpg) and a
copy of it scaled by 0.8 and shifted, put in the multi-view with
ctrl+click; "Superposition" from the header, then "Aligner automatiquement"
in the sidebar. With the face models that ship with the program the back end
takes the face branch (its log lines) and the top photo is zoomed by the
ratio of the faces, within the detector's 8 %; on the program without its
models folder the same click takes the colour branch."""
import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import ProgramWithoutModels, Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
from test_comparison import Comparison  # noqa: E402

PORTRAIT = os.path.join(HERE, "..", "fixtures", "portrait.jpg")
PATIENT = ("Roux", "Camille")
TITLE = "Avant / après sourire"
LAPTOP = (1280, 800)
SCALE, SHIFT = 0.8, (30, 20)
ZOOM_TITLE = "Décalage de zoom (éditable : tapez une valeur)"
NOTE = "[data-testid=cmp-auto-align-note]"


def shot(s, name):
    return fe.shot(s, name, "face-alignment")


class FaceAlignmentInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-face-align-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = os.path.join(cls.home, "Appareil")
        os.makedirs(folder)
        cls.before = os.path.join(folder, "avant.jpg")
        cls.after = os.path.join(folder, "apres.jpg")
        shutil.copyfile(PORTRAIT, cls.before)
        subprocess.run(["convert", PORTRAIT, "-virtual-pixel", "background", "-background", "rgb(128,128,128)",
                        "-distort", "SRT", f"192,192 {SCALE} 0 {192 + SHIFT[0]},{192 + SHIFT[1]}", "-quality", "92",
                        cls.after], check=True)
        for path, when in ((cls.before, "2024:06:03 09:00:00"), (cls.after, "2024:06:03 09:05:00")):
            subprocess.run(["exiftool", "-q", "-overwrite_original", f"-DateTimeOriginal={when}", path], check=True)

    def fill(self, s):
        ids = self.create_session_with_photos(s, PATIENT, TITLE, [self.before, self.after])
        self.p1, self.p2 = ids["avant.jpg"], ids["apres.jpg"]

    def superpose(self, s, p):
        """The two photos in the multi-view, then "Superposition" with the first one locked below."""
        ed = se.Screen(s)
        cmp = Comparison(s)
        self.open_patient_session(s, p, TITLE, self.p1)
        ed.click_item(self.p2, ctrl=True)
        wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=multi-pane]').length") == 2,
                   10, 0.1, what="two panes")
        ed.comparison_button("Mode Match — superposer les 2 images (M)")
        cmp.wait_state([self.p1, self.p2, "locked"])
        cmp.wait_drawn()
        return cmp

    def align(self, s, p):
        p.click_button("Aligner automatiquement", timeout=30)
        try:
            wait_until(lambda: s.script(f"return !!document.querySelector('{NOTE}')"), 120, 0.2,
                       what="the alignment's note")
        except TimeoutError:
            raise AssertionError("no note; the log reads:\n" + "\n".join(
                l for l in s.log_text().splitlines() if "lign" in l or "isage" in l)) from None
        return s.script(f"return document.querySelector('{NOTE}').textContent")

    def assert_logged(self, log, *texts):
        for text in texts:
            if text not in log:
                lines = [l for l in log.splitlines() if "lign" in l or "isage" in l or "Modèle" in l]
                raise AssertionError(f"{text!r} is not in the log; its alignment lines:\n" + "\n".join(lines))

    def zoom_offset(self, s):
        return float(s.script("return document.querySelector(`input[title=\"${arguments[0]}\"]`).value",
                              ZOOM_TITLE).replace(",", "."))

    def test_faces_align_the_copy_and_without_models_the_mouth_does(self):
        with Session(fe.BINARY, home=self.home, screen=LAPTOP) as s:
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.superpose(s, p)
            with self.subTest("the face branch aligns the copy: zoom by the ratio of the faces"):
                self.assertEqual(self.zoom_offset(s), 0)
                note = self.align(s, p)
                self.assertTrue(note.startswith("Alignée sur les yeux des visages (confiance 100 %)"), note)
                log = s.log_text()
                self.assert_logged(log, "Tentative d'alignement par IA (détection de visage Ultra-Light)...",
                                   "Alignement par les yeux", "Alignement IA réussi: méthode=eyes, conf=100.0%",
                                   "[Comparaison] alignement automatique")
                self.assertFalse("fallback sur détection par couleur" in log)
                answer = next(l for l in log.splitlines() if "[Comparaison] alignement automatique" in l)
                scale = float(re.search(r'"echelle":([0-9.]+)', answer).group(1))
                self.assertAlmostEqual(scale * SCALE, 1, delta=0.08, msg=answer)
                # The top photo is zoomed by that scale (the two photos have one size).
                self.assertAlmostEqual(self.zoom_offset(s), (scale - 1) * 100, delta=0.11)
                self.assertAlmostEqual(self.zoom_offset(s), 25, delta=10)
                shot(s, "01-aligned-on-the-faces")
            self.assert_clean_log(s.log_text())

        with ProgramWithoutModels(fe.BINARY) as bare, Session(bare.binary, home=self.home, screen=LAPTOP) as s:
            p = fe.Page(s)
            with self.subTest("without the models, the colour branch answers the same click"):
                # The log file goes on from the first run: read what this one adds.
                start = len(s.log_text())
                p.wait_text(PATIENT[0], timeout=60)
                self.superpose(s, p)
                note = self.align(s, p)
                self.assertNotIn("visages", note)
                log = s.log_text()[start:]
                self.assert_logged(log, "Modèle de détection faciale non trouvé", "Aucun visage détecté sur l'image AVANT",
                                   "Détection IA échouée, fallback sur détection par couleur...")
                self.assertFalse("Alignement IA réussi" in log)
                shot(s, "02-colour-branch")
            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    fe.main()
