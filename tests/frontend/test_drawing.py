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
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import test_session_editor as se  # noqa: E402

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
    os.makedirs(folder, exist_ok=True)
    paths = []
    for name, colour, when in PHOTOS:
        path = os.path.join(folder, name)
        subprocess.run(["convert", "-size", f"{PHOTO_W}x{PHOTO_H}", f"gradient:{colour}-#202020", path], check=True)
        subprocess.run(["exiftool", "-q", "-overwrite_original", f"-DateTimeOriginal={when}", path], check=True)
        paths.append(path)
    return paths


class Drawing:
    """The drawing tool through its DOM contract and real pointer input."""

    def __init__(self, s):
        self.s = s

    def image_rect(self):
        """The photo as shown at zoom 1: the viewer fits it, centred."""
        return self.s.script("""
            const r = document.querySelector('[data-testid=viewer]').getBoundingClientRect();
            const fit = Math.min(r.width / arguments[0], r.height / arguments[1]);
            const w = arguments[0] * fit, h = arguments[1] * fit;
            return {left: r.left + (r.width - w) / 2, top: r.top + (r.height - h) / 2, width: w, height: h};""",
                             PHOTO_W, PHOTO_H)

    def at(self, fx, fy):
        r = self.image_rect()
        return r["left"] + fx * r["width"], r["top"] + fy * r["height"]

    def drag(self, points, steps=6):
        """A left-button drag through image fractions, as W3C pointer actions."""
        pts = [self.at(fx, fy) for fx, fy in points]
        acts = [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": round(pts[0][0]), "y": round(pts[0][1])},
                {"type": "pointerDown", "button": 0}]
        for (x0, y0), (x1, y1) in zip(pts, pts[1:]):
            for k in range(1, steps + 1):
                t = k / steps
                acts.append({"type": "pointerMove", "duration": 15, "origin": "viewport",
                             "x": round(x0 + (x1 - x0) * t), "y": round(y0 + (y1 - y0) * t)})
        acts.append({"type": "pointerUp", "button": 0})
        self.s._request("POST", f"/session/{self.s.session_id}/actions",
                        {"actions": [{"type": "pointer", "id": "souris", "parameters": {"pointerType": "mouse"},
                                      "actions": acts}]})
        self.s._request("DELETE", f"/session/{self.s.session_id}/actions")

    def click(self, fx, fy):
        self.drag([(fx, fy)])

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

    def overlay_pixel(self, fx, fy):
        """The overlay canvas's pixel (RGBA) at an image fraction."""
        x, y = self.at(fx, fy)
        return self.s.script("""
            const v = document.querySelector('[data-testid=viewer]');
            const c = v.querySelector('canvas.vw-overlay');
            const r = c.getBoundingClientRect();
            const k = c.width / r.width;
            return Array.from(c.getContext('2d').getImageData(Math.round((arguments[0] - r.left) * k),
                                                             Math.round((arguments[1] - r.top) * k), 1, 1).data);""",
                             x, y)


class DrawingInTheWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mock = fd.mock_without_terms()
        cls.home = tempfile.mkdtemp(prefix="ostrel-draw-home-")
        fe.write_central_override(cls.home, cls.mock.url)
        cls.catalog = os.path.join(cls.home, "Cabinet", "Catalogue")
        cls.files = make_photos(os.path.join(cls.home, "Appareil"))

    @classmethod
    def tearDownClass(cls):
        cls.mock.stop()
        if not os.environ.get("OSTREL_E2E_KEEP_HOME"):
            shutil.rmtree(cls.home, ignore_errors=True)

    def fill(self, s):
        nom, prenom = PATIENT
        self.patient = s.ok("patient_create", {"params": {"nom": nom, "prenom": prenom}})
        self.session = s.ok("session_create", {"params": {"patientId": self.patient, "title": TITLE,
                                                          "specialtyId": "ortho"}})
        imported = s.ok("ingest_import_files", {"paths": self.files, "patientId": self.patient,
                                                 "sessionId": self.session})
        self.assertEqual(len(imported), len(PHOTOS), imported)
        by_name = {x["filename"]: x["id"] for x in imported}
        self.first = by_name["d1.jpg"]

    def annotation_rows(self):
        """The photo's "annotations" history rows, read in catalog.db."""
        db = sqlite3.connect(f"file:{os.path.join(self.catalog, 'catalog.db')}?mode=ro", uri=True, timeout=10)
        try:
            return db.execute("SELECT edit_type, parameter_value, sequence FROM photo_adjustments_history"
                              " WHERE photo_id = ? AND parameter_path = 'annotations' ORDER BY sequence",
                              (self.first,)).fetchall()
        finally:
            db.close()

    def open_first_photo(self, s, p, ed):
        fe.FirstRunAndDeepLink.click_css(s, f".patient-row[data-patient-id='{self.patient}']")
        p.wait_text(TITLE)
        se.open_session(s, p, TITLE)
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
                s.script("document.querySelector('[data-testid=drawing-panel] .dr-keep').click()")
                p.wait_text("Ils réapparaissent sur cette photo en mode dessin.", 15)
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

            this_run = s.log_text()
            self.assertNotIn("[unhandledrejection]", this_run)
            self.assertNotIn("[window.onerror]", this_run)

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
            this_run = s.log_text().split("Application started")[-1]
            self.assertNotIn("[unhandledrejection]", this_run)
            self.assertNotIn("[window.onerror]", this_run)


if __name__ == "__main__":
    missing = [t for t in ("convert", "exiftool", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_drawing: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
