#!/usr/bin/env python3
"""A fixed-ratio crop with a fine rotation, in the real window.

A 24-megapixel photo (6000 × 4000) is cropped from the "Recadrage" panel:
"1:1", then a fine angle of +0.5° with the wheel, applied with Enter; then
"4:3" with -1.3° on the same photo. Each time the crop stored in the history
(proxy pixels) has exactly that ratio, the viewer's size line gives the same
width and height as the file the export writes, and the file has the ratio."""
import glob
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
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
from test_crop_tools import Crop, image_size  # noqa: E402
from test_export_screen import Export  # noqa: E402

PATIENT = ("Martin", "Sophie")
TITLE = "Sourire"
W, H = 6000, 4000


def shot(s, name):
    return fe.shot(s, name, "first-day-crop")


class FixedRatioCrop(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-first-day-crop-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = os.path.join(cls.home, "Appareil")
        os.makedirs(folder)
        cls.photo = os.path.join(folder, "IMG_1001.jpg")
        subprocess.run(["convert", "-size", f"{W}x{H}", "gradient:#b08060-#203040", "-fill", "#f0e8d0",
                        "-draw", "rectangle 2500,1500 3500,2500", "-quality", "90", cls.photo], check=True)
        cls.out = os.path.join(cls.home, "Exports")
        os.makedirs(cls.out)

    def fill(self, s):
        self.ids = self.create_session_with_photos(s, PATIENT, TITLE, [self.photo])
        self.pid = self.ids["IMG_1001.jpg"]

    def crops(self):
        return [se.parse_value(v) for (v,) in self.query(
            "SELECT parameter_value FROM photo_adjustments_history WHERE photo_id = ? AND edit_type = 'crop'"
            " ORDER BY sequence", self.pid)]

    def size_line(self, s):
        """Width and height of the viewer's information line."""
        text = s.script("const i = document.querySelector('.vw-info'); return i ? i.innerText : ''")
        m = re.search(r"(\d+) × (\d+)", text or "")
        return (int(m.group(1)), int(m.group(2))) if m else None

    def crop_with(self, s, cr, ed, fmt, angle, count):
        cr.start()
        cr.panel_button(fmt)
        if s.script("const b = [...document.querySelectorAll('[data-testid=crop-panel] button')]"
                    ".find(b => b.textContent.trim() === 'Horizontal'); return !!b && !b.disabled"):
            cr.panel_button("Horizontal")
        if angle:
            # The tool opens on the stored crop's angle: back to 0° first.
            s.script("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Remettre à 0°')?.click()")
            wait_until(lambda: s.script("return document.querySelector('[data-testid=crop-fine-angle]').textContent")
                       == "0.0°", 10, 0.1, what="the fine angle back to 0°")
            cr.wheel(-1 if angle > 0 else 1, round(abs(angle) * 10))
            label = f"{'+' if angle > 0 else '-'}{abs(angle):.1f}°"
            wait_until(lambda: s.script("return document.querySelector('[data-testid=crop-fine-angle]').textContent")
                       == label, 10, 0.1, what=f"the fine angle {label}")
        ed.key("Enter")
        wait_until(lambda: len(self.crops()) == count, 20, 0.2, what="the crop row")
        cr.wait_closed()
        return self.crops()[-1]

    def export_one(self, s, p, ed, folder):
        ed.key("e", ctrl=True)
        ex = Export(s)
        wait_until(ex.shown, 60, 0.2, what="the export screen")
        ex.choose_folder(folder)
        ex.export()
        ex.wait_done()
        ex.close_progress()
        files = glob.glob(os.path.join(folder, "**", "*.jpg"), recursive=True)
        self.assertEqual(len(files), 1, files)
        ex.click("Retour", within=".exp-toolbar")
        wait_until(lambda: s.script("return !!document.querySelector('[data-testid=session-editor]')"), 30, 0.2,
                   what="back on the session screen")
        return image_size(files[0])

    def test_a_fixed_ratio_crop_keeps_its_ratio_whatever_the_rotation(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            cr = Crop(s, ed)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, TITLE, self.pid)
            for n, (fmt, angle, ratio) in enumerate((("1:1", 0.5, 1.0), ("4:3", -1.3, 4 / 3)), start=1):
                with self.subTest(fmt=fmt, angle=angle):
                    stored = self.crop_with(s, cr, ed, fmt, angle, n)
                    wait_until(lambda: self.size_line(s) is not None, 30, 0.2, what="the size line")
                    shown = self.size_line(s)
                    shot(s, f"0{n}-cropped-{fmt.replace(':', '-')}")
                    written = self.export_one(s, p, ed, os.path.join(self.out, str(n)))
                    seen = f"stored {stored}, the viewer says {shown}, the file is {written}"
                    self.assertAlmostEqual(stored["rotationAngle"], angle, delta=0.01)
                    if ratio == 1.0:
                        self.assertEqual(stored["width"], stored["height"], seen)
                        self.assertEqual(written[0], written[1], seen)
                    else:
                        self.assertLessEqual(abs(stored["width"] - round(stored["height"] * ratio)), 1, seen)
                        self.assertLessEqual(abs(written[0] - written[1] * ratio), 2, seen)
                    self.assertEqual(shown, written, seen)
                    wait_until(lambda: self.size_line(s) == shown, 30, 0.2, what="the size line again")
            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "identify", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_first_day_crop: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
