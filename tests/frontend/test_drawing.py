#!/usr/bin/env python3
"""The drawing tool in the real window: D opens it, a line and a red
rectangle are drawn with real pointer drags on the viewer, the eraser cuts
the line in two, "Garder sur la photo" writes one "annotations" history row
(read in catalog.db), Delete removes the selected shape and never the photo,
Ctrl+Z brings it back, unkept strokes ask "Garder les dessins sur la photo ?"
when the tool is turned off and "Ne pas garder" leaves the stored drawings
as they were; after a restart of the program on the same catalog the kept
drawings are back in drawing mode and drawn on the overlay."""
import os
import shutil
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
from viewer_actions import Viewer  # noqa: E402

PATIENT = ("Lefèvre", "Manon")
TITLE = "Explication au patient"
# Two 4:3 photos; the first by shooting time is drawn on.
PHOTOS = [
    ("d1.jpg", "#5a7a9a", "2024:05:02 09:00:00"),
    ("d2.jpg", "#9a7a5a", "2024:05:02 09:05:00"),
]
PHOTO_W, PHOTO_H = 640, 480
RED = "#ef4444"


def shot(s, name):
    return fe.shot(s, name, "drawing")


def make_photos(folder):
    return sf.make_gradient_photos(folder, PHOTOS, PHOTO_W, PHOTO_H)


class Drawing(Viewer):
    """The drawing tool through its DOM contract and real pointer input."""

    def __init__(self, s):
        super().__init__(s, PHOTO_W, PHOTO_H, steps=6)

    def panel_open(self):
        return self.s.script("return !!document.querySelector('[data-testid=drawing-panel]')")

    def shapes(self):
        n = self.s.script("const p = document.querySelector('[data-testid=drawing-panel]');"
                          "return p ? Number(p.dataset.shapes) : null")
        return n

    def wait_shapes(self, n, timeout=10):
        try:
            wait_until(lambda: self.shapes() == n, timeout, 0.1, what=f"{n} shapes")
        except TimeoutError:
            raise AssertionError(f"the panel shows {self.shapes()} shapes, expected {n}") from None

    def tool(self, tool_id):
        self.s.script("document.querySelector(`[data-testid=drawing-panel] [data-tool='${arguments[0]}']`).click()",
                      tool_id)

    def swatch(self, label):
        self.s.script("document.querySelector(`[data-testid=drawing-panel] button[aria-label='${arguments[0]}']`).click()",
                      label)

    def keep_button(self):
        return self.s.script("const b = document.querySelector('[data-testid=drawing-panel] .dr-keep');"
                             "return b ? {text: b.textContent, disabled: b.disabled, title: b.title} : null")


class DrawingInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-draw-home-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = make_photos(os.path.join(cls.home, "Appareil"))

    def fill(self, s):
        by_name = self.create_session_with_photos(s, PATIENT, TITLE, self.files)
        self.first = by_name["d1.jpg"]

    def annotation_rows(self):
        """The photo's "annotations" history rows, read in catalog.db."""
        return self.query("SELECT edit_type, parameter_value, sequence FROM photo_adjustments_history"
                          " WHERE photo_id = ? AND parameter_path = 'annotations' ORDER BY sequence", self.first)

    def open_first_photo(self, s, p, ed):
        self.open_patient_session(s, p, TITLE)
        ed.wait_current(self.first)
        ed.wait_drawn(self.first, timeout=40)

    def test_draw_cut_keep_and_find_again_after_restart(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            dr = Drawing(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_first_photo(s, p, ed)

            with self.subTest("D opens the drawing tool and its panel"):
                ed.key("d")
                wait_until(dr.panel_open, 10, 0.1, what="the drawing panel")
                p.wait_text("Outils de dessin")
                self.assertEqual(dr.shapes(), 0)
                self.assertEqual(dr.keep_button()["title"], "Aucun dessin à garder")

            with self.subTest("a line and a red rectangle drawn with the pointer"):
                dr.tool("line")
                dr.drag([(0.2, 0.3), (0.8, 0.3)])
                dr.wait_shapes(1)
                dr.tool("rectangle")
                dr.swatch("Rouge")
                dr.drag([(0.3, 0.5), (0.6, 0.8)])
                dr.wait_shapes(2)
                keep = dr.keep_button()
                self.assertEqual((keep["text"], keep["disabled"]), ("Garder sur la photo", False))
                shot(s, "01-line-and-rectangle")

            with self.subTest("the eraser cuts the line in two"):
                dr.tool("eraser")
                dr.drag([(0.5, 0.15), (0.5, 0.3), (0.5, 0.45)])
                dr.wait_shapes(3)
                shot(s, "02-line-cut")

            with self.subTest("kept on the photo: one annotations row in catalog.db"):
                self.assertEqual(self.annotation_rows(), [])
                p.watch_text("Ils réapparaissent sur cette photo en mode dessin.")
                s.script("document.querySelector('[data-testid=drawing-panel] .dr-keep').click()")
                p.wait_seen("Ils réapparaissent sur cette photo en mode dessin.", 15)
                wait_until(lambda: (dr.keep_button() or {}).get("text") == "Dessins gardés sur la photo", 10, 0.1,
                           what="the keep button reading the drawings kept")
                rows = self.annotation_rows()
                self.assertEqual(len(rows), 1, rows)
                self.assertEqual(rows[0][0], "adjustment")
                value = se.parse_value(rows[0][1])
                self.assertEqual(value["v"], 1)
                strokes = value["strokes"]
                self.assertEqual([x["tool"] for x in strokes], ["line", "line", "rectangle"])
                self.assertEqual([x["color"] for x in strokes], ["#808080", "#808080", RED])
                left, right, rect = strokes
                for x in strokes:
                    self.assertEqual(x["v"], 2)
                    self.assertEqual(x["width"], 3)
                    self.assertTrue(0 < x["lw"] < 0.02, x["lw"])
                # The line from 0.2 to 0.8 is cut around 0.5.
                self.assertAlmostEqual(left["points"][0]["x"], 0.2, delta=0.01)
                self.assertTrue(0.45 < left["points"][-1]["x"] < 0.5, left["points"])
                self.assertTrue(0.5 < right["points"][0]["x"] < 0.55, right["points"])
                self.assertAlmostEqual(right["points"][-1]["x"], 0.8, delta=0.01)
                for a, b in zip(rect["points"], [(0.3, 0.5), (0.6, 0.8)]):
                    self.assertAlmostEqual(a["x"], b[0], delta=0.01)
                    self.assertAlmostEqual(a["y"], b[1], delta=0.01)
                s.wait_log("[Dessin] Dessins gardés sur la photo")
                shot(s, "03-kept")

            with self.subTest("Delete removes the selected shape, never the photo; Ctrl+Z brings it back"):
                dr.tool("pan")
                dr.click(0.3, 0.65)
                p.wait_text("1 forme sélectionnée", 10)
                shot(s, "04-selected")
                ed.key("Delete")
                dr.wait_shapes(2)
                time.sleep(0.5)
                self.assertFalse(s.script("return !!document.querySelector('[role=alertdialog]')"),
                                 "Delete in the drawing tool asked to delete a photo")
                self.assertEqual(len(ed.strip()), len(PHOTOS))
                ed.key("z", ctrl=True)
                dr.wait_shapes(3)
                wait_until(lambda: (dr.keep_button() or {}).get("text") == "Dessins gardés sur la photo", 10, 0.1,
                           what="the drawings back as kept")

            with self.subTest('"Ne pas garder" leaves the stored drawings unchanged'):
                before = self.annotation_rows()
                dr.tool("pencil")
                dr.drag([(0.1, 0.9), (0.2, 0.85), (0.3, 0.9)])
                dr.wait_shapes(4)
                ed.key("d")
                wait_until(lambda: s.script("return !!document.querySelector('[role=alertdialog]')"), 10, 0.1,
                           what="the pending-drawings dialog")
                text = s.script("return document.querySelector('[role=alertdialog]').innerText")
                self.assertIn("Garder les dessins sur la photo ?", text)
                self.assertIn("Les dessins faits sur d1.jpg ne sont pas gardés.", text)
                shot(s, "05-pending-dialog")
                s.script("[...document.querySelectorAll('[role=alertdialog] button')]"
                         ".find(b => b.textContent.trim() === 'Ne pas garder').click()")
                wait_until(lambda: not s.script("return !!document.querySelector('[role=alertdialog]')"), 10, 0.1,
                           what="the dialog closed")
                self.assertFalse(dr.panel_open())
                time.sleep(0.5)
                self.assertEqual(self.annotation_rows(), before)
                # Back in drawing mode: the kept drawings, not the dropped stroke.
                ed.key("d")
                wait_until(dr.panel_open, 10, 0.1, what="the drawing panel")
                dr.wait_shapes(3)

            with self.subTest("leaving the screen with unkept strokes asks first, then leaves"):
                before = self.annotation_rows()
                dr.tool("pencil")
                dr.drag([(0.1, 0.9), (0.2, 0.85), (0.3, 0.9)])
                dr.wait_shapes(4)
                ed.button_titled("Retour à la liste des séances")
                wait_until(lambda: s.script("return !!document.querySelector('[role=alertdialog]')"), 10, 0.1,
                           what="the pending-drawings dialog on leaving")
                # Still on the screen until the question is answered.
                self.assertTrue(s.script("return !!document.querySelector('[data-testid=session-editor]')"))
                s.script("[...document.querySelectorAll('[role=alertdialog] button')]"
                         ".find(b => b.textContent.trim() === 'Ne pas garder').click()")
                wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=session-editor]')"),
                           15, 0.1, what="the session screen left")
                self.assertEqual(self.annotation_rows(), before)

            self.assert_clean_log(s.log_text())

        # ---- the program started again on the same catalog ----
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            dr = Drawing(s)
            p.wait_text("Gestion des patients", 60)
            self.open_first_photo(s, p, ed)
            with self.subTest("after a restart the kept drawings are back in drawing mode"):
                ed.key("d")
                wait_until(dr.panel_open, 10, 0.1, what="the drawing panel")
                dr.wait_shapes(3, timeout=20)
                keep = dr.keep_button()
                self.assertEqual((keep["text"], keep["disabled"]), ("Dessins gardés sur la photo", True))

                def red_edge():
                    px = dr.overlay_pixel(0.3, 0.65)
                    return px if px[0] > 180 and px[1] < 120 and px[3] > 200 else None
                try:
                    wait_until(red_edge, 10, 0.2, what="the rectangle drawn on the overlay")
                except TimeoutError:
                    raise AssertionError(f"no red line on the rectangle's edge: {dr.overlay_pixel(0.3, 0.65)}") from None
                shot(s, "06-after-restart")
            self.assertEqual(len(self.annotation_rows()), 1)
            self.assert_clean_log(s.log_text().split("Application started")[-1])


if __name__ == "__main__":
    missing = [t for t in ("convert", "exiftool", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_drawing: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
