#!/usr/bin/env python3
"""The crop tool, straightening, quarter turns and mirrors in the real
window. Three 4:3 photos are imported; the first is cropped 1:1 from the
"Recadrage" panel and applied with Enter, the second 3:4 ("4:3" then
"Vertical") with "Appliquer": each crop is one "crop" row of
photo_adjustments_history in catalog.db and a square (resp. portrait)
cached thumbnail, which the filmstrip shows. Opening the tool on the
cropped photo and pressing Enter writes nothing. "Redresser" and two real
clicks on the viewer 3° off the horizontal write a "straighten" row of
-3°. "Rotation +90°" then "Miroir horizontal" from the "Orientation" menu
write an "orientation" row and a "flip" row on the other axis (the photo is
on its side); Ctrl+Z moves the history cursor back over the mirror. Last, a
proxy file shrunk behind the program's back makes the back end refuse the
crop: its text shows in the page and the database is left as it was.

A fourth photo of four coloured quadrants checks that the viewer, the
filmstrip thumbnail and what was framed agree: turned +90°, cropped off
centre; then mirrored ("Miroir horizontal", a vertical mirror of the photo
on its side); then cropped again with a fine angle of 3°. Each time four
points of the viewer's canvas and of the cached thumbnail (read with
ImageMagick) must show the same quadrants, the ones framed on screen, and
no black band along the edges.

Drags and clicks on the viewer are W3C pointer actions; screenshots of each
step go to the artifacts folder."""
import math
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
from viewer_actions import drag_path, perform  # noqa: E402

PATIENT = ("Garnier", "Lucie")
TITLE = "Suivi d'alignement"
PHOTOS = [
    ("c1.jpg", "#7a5a9a", "2024:06:03 09:00:00"),
    ("c2.jpg", "#5a9a7a", "2024:06:03 09:05:00"),
    ("c3.jpg", "#9a7a5a", "2024:06:03 09:10:00"),
]
PHOTO_W, PHOTO_H = 1200, 900
QUADRANTS = ("c4.jpg", "2024:06:03 09:15:00")
# Colours of the quadrants: top-left, top-right, bottom-left, bottom-right of the photo.
QUAD_COLOURS = {"rouge": (210, 40, 40), "vert": (40, 170, 50), "bleu": (40, 60, 210), "jaune": (225, 205, 40)}
BLACK = (0, 0, 0)
# Points of the crop (fractions) read in the viewer and the thumbnail.
SAMPLES = [(0.2, 0.2), (0.8, 0.2), (0.2, 0.8), (0.8, 0.8)]
EDGES = [(0.04, 0.04), (0.96, 0.04), (0.04, 0.96), (0.96, 0.96), (0.5, 0.03), (0.5, 0.97), (0.03, 0.5), (0.97, 0.5)]
PANEL = "[data-testid=crop-panel]"


def shot(s, name):
    return fe.shot(s, name, "crop")


def make_photos(folder):
    """4:3 gradients with a light bar across, so that a crop shows."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for name, colour, when in PHOTOS:
        path = os.path.join(folder, name)
        subprocess.run(["convert", "-size", f"{PHOTO_W}x{PHOTO_H}", f"gradient:{colour}-#202020", "-fill", "#e8e0d0",
                        "-draw", "rectangle 100,420 1100,480", path], check=True)
        subprocess.run(["exiftool", "-q", "-overwrite_original", f"-DateTimeOriginal={when}", path], check=True)
        paths.append(path)
    return paths


def make_quadrants(folder):
    """Four flat quadrants: red, green (top), blue, yellow (bottom)."""
    name, when = QUADRANTS
    path = os.path.join(folder, name)
    hexes = {k: "#%02x%02x%02x" % v for k, v in QUAD_COLOURS.items()}
    w, h = PHOTO_W // 2, PHOTO_H // 2
    subprocess.run(["convert", "-size", f"{PHOTO_W}x{PHOTO_H}", "xc:black",
                    "-fill", hexes["rouge"], "-draw", f"rectangle 0,0 {w - 1},{h - 1}",
                    "-fill", hexes["vert"], "-draw", f"rectangle {w},0 {PHOTO_W - 1},{h - 1}",
                    "-fill", hexes["bleu"], "-draw", f"rectangle 0,{h} {w - 1},{PHOTO_H - 1}",
                    "-fill", hexes["jaune"], "-draw", f"rectangle {w},{h} {PHOTO_W - 1},{PHOTO_H - 1}",
                    "-quality", "95", path], check=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original", f"-DateTimeOriginal={when}", path], check=True)
    return path


def colour_name(rgb):
    """The nearest quadrant colour, or "noir"."""
    choices = dict(QUAD_COLOURS, noir=BLACK)
    return min(choices, key=lambda k: sum((a - b) ** 2 for a, b in zip(rgb[:3], choices[k])))


def file_pixels(path, points):
    """Colour names of a picture file at fractions of its size."""
    w, h = image_size(path)
    raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    out = []
    for fx, fy in points:
        x, y = min(w - 1, int(fx * w)), min(h - 1, int(fy * h))
        i = (y * w + x) * 3
        out.append(colour_name(tuple(raw[i:i + 3])))
    return out


def image_size(path):
    out = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True)
    w, h = out.stdout.split()
    return int(w), int(h)


class Crop:
    """The geometry tools through their DOM contract and real pointer input."""

    def __init__(self, s, ed):
        self.s, self.ed = s, ed

    def panel_open(self):
        return self.s.script("return !!document.querySelector(arguments[0])", PANEL)

    def start(self):
        self.ed.button_titled("Recadrer")
        wait_until(lambda: self.panel_open() and self.frame() is not None, 15, 0.1, what="the crop panel and its frame")

    def frame(self):
        return self.s.script("const f = document.querySelector('[data-testid=crop-frame]');"
                             "return f ? {x: +f.dataset.x, y: +f.dataset.y, w: +f.dataset.w, h: +f.dataset.h} : null")

    def panel_button(self, text):
        found = self.s.script("const b = [...document.querySelectorAll(arguments[0] + ' button')]"
                              "  .find(b => b.textContent.trim() === arguments[1]);"
                              "if (b) b.click(); return !!b;", PANEL, text)
        if not found:
            raise AssertionError(f"no button {text!r} in the crop panel")

    def wait_closed(self):
        wait_until(lambda: not self.panel_open(), 15, 0.1, what="the crop tool closed")

    def viewer_rect(self):
        return self.s.script("const r = document.querySelector('[data-testid=viewer]').getBoundingClientRect();"
                             "return {left: r.left, top: r.top, width: r.width, height: r.height}")

    def image_rect(self, w=PHOTO_W, h=PHOTO_H):
        """The photo as shown at zoom 1 and without a crop: fitted and centred."""
        r = self.viewer_rect()
        fit = min(r["width"] / w, r["height"] / h)
        return {"left": r["left"] + (r["width"] - w * fit) / 2, "top": r["top"] + (r["height"] - h * fit) / 2,
                "width": w * fit, "height": h * fit}

    def click_at(self, x, y):
        acts = [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": round(x), "y": round(y)},
                {"type": "pointerDown", "button": 0}, {"type": "pause", "duration": 30},
                {"type": "pointerUp", "button": 0}]
        perform(self.s, acts)

    def drag(self, x0, y0, x1, y1, steps=8):
        drag_path(self.s, [(x0, y0), (x1, y1)], steps)

    def menu(self, title, item):
        self.ed.button_titled(title)
        wait_until(lambda: self.s.script("return !!document.querySelector('[data-testid=orientation-menu]')"), 10, 0.1,
                   what="the orientation menu")
        self.s.script("[...document.querySelectorAll('[data-testid=orientation-menu] [role=menuitem]')]"
                      "  .find(b => b.textContent.trim() === arguments[0]).click()", item)

    def wheel(self, delta_y, times):
        """Wheel notches over the viewer's centre."""
        self.s.script("const v = document.querySelector('[data-testid=viewer]'); const r = v.getBoundingClientRect();"
                      "for (let i = 0; i < arguments[1]; i++) v.dispatchEvent(new WheelEvent('wheel', {deltaY: arguments[0],"
                      " clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true}));",
                      delta_y, times)

    def viewer_pixels(self, shown_w, shown_h, points):
        """Colour names of the viewer's canvas at fractions of a picture of shown_w × shown_h fitted in it."""
        v = self.viewer_rect()
        fit = min(v["width"] / shown_w, v["height"] / shown_h)
        left = v["left"] + (v["width"] - shown_w * fit) / 2
        top = v["top"] + (v["height"] - shown_h * fit) / 2
        pts = [[left + fx * shown_w * fit, top + fy * shown_h * fit] for fx, fy in points]
        rgbs = self.s.script("""
            const c = document.querySelector('[data-testid=viewer] canvas.vw-canvas');
            const r = c.getBoundingClientRect();
            const k = c.width / r.width;
            const ctx = c.getContext('2d');
            return arguments[0].map(([x, y]) => Array.from(ctx.getImageData(Math.round((x - r.left) * k),
                                                                            Math.round((y - r.top) * k), 1, 1).data));""",
                             pts)
        return [colour_name(rgb) for rgb in rgbs]

    def strip_src(self, photo):
        return self.s.script("const i = document.querySelector(`.fs-item[data-photo-id='${arguments[0]}'] img`);"
                             "return i && i.complete && i.naturalWidth > 0 ? i.getAttribute('src') : null", photo)


class CropToolsInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-crop-home-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = make_photos(os.path.join(cls.home, "Appareil"))
        cls.files.append(make_quadrants(os.path.join(cls.home, "Appareil")))

    def fill(self, s):
        by_name = self.create_session_with_photos(s, PATIENT, TITLE, self.files)
        self.ids = [by_name[name] for name, _, _ in PHOTOS] + [by_name[QUADRANTS[0]]]

    # ---- catalog.db ----
    def rows(self, photo):
        """(sequence, edit type, path, value) of the photo's history, in order."""
        return [(seq, kind, path, se.parse_value(value)) for seq, kind, path, value in self.query(
            "SELECT sequence, edit_type, parameter_path, parameter_value FROM photo_adjustments_history"
            " WHERE photo_id = ? ORDER BY sequence", photo)]

    def photo_row(self, photo):
        return self.query("SELECT current_sequence, proxy_generation, cumulative_crop_x, cumulative_crop_y,"
                          " cumulative_crop_width, cumulative_crop_height FROM photos WHERE id = ?", photo)[0]

    def wait_rows(self, photo, count, what):
        try:
            return wait_until(lambda: len(self.rows(photo)) >= count and self.rows(photo), 15, 0.2, what=what)
        except TimeoutError:
            raise AssertionError(f"{what}: the history of {photo} reads {self.rows(photo)}") from None

    def new_thumbnail(self, s, photo, seen):
        def fresh():
            mine = [e["payload"] for e in s.events("thumbnail-generated") if e["payload"]["photoId"] == photo]
            return mine[seen:] and mine[-1]
        return wait_until(fresh, 60, 0.3, what=f"a new thumbnail of {photo}")["cachedThumbnailPath"]

    def thumbs_seen(self, s, photo):
        return len([e for e in s.events("thumbnail-generated") if e["payload"]["photoId"] == photo])

    def select(self, ed, photo):
        ed.click_item(photo)
        ed.wait_current(photo)
        ed.wait_drawn(photo, timeout=40)

    @staticmethod
    def green_levels(s):
        """Heights (0..1) of the drawn histogram's green curve at each level, or None."""
        d = s.script("const p = document.querySelector('[data-testid=histogram-graph] path[data-channel=green]');"
                     "return p ? p.getAttribute('d') : null")
        if not d:
            return None
        ys = [float(pt.split()[1]) for pt in d.replace("M", "").split("L")]
        return [(100 - y) / 100 for y in ys] if len(ys) == 256 else None

    def framed_and_shown(self, s, cr, ed, photo, quarter_turns, angle, sent_angle):
        """Frames 10 % to 70 % of the photo as shown (format "Libre"), turns the frame by `angle`
        degrees with the wheel, applies it; checks the angle sent (`sent_angle`: the photo's own,
        reversed by exactly one mirror), the thumbnail's shape, that
        the viewer and the thumbnail read the same colours at SAMPLES and no black along the
        edges; answers those colours."""
        count = len(self.rows(photo))
        cr.start()
        cr.panel_button("Libre")
        wait_until(lambda: cr.frame() is None, 10, 0.1, what="the frame cleared")
        w, h = (PHOTO_H, PHOTO_W) if quarter_turns % 2 else (PHOTO_W, PHOTO_H)
        r = cr.image_rect(w, h)
        cr.drag(r["left"] + 0.1 * r["width"], r["top"] + 0.1 * r["height"],
                r["left"] + 0.7 * r["width"], r["top"] + 0.7 * r["height"])
        wait_until(lambda: cr.frame() and abs(cr.frame()["w"] - 0.6 * r["width"]) <= 2, 10, 0.1, what="the drawn frame")
        if angle:
            cr.wheel(-1, round(angle * 10))
            wait_until(lambda: s.script("return document.querySelector('[data-testid=crop-fine-angle]').textContent")
                       == f"+{angle:.1f}°", 10, 0.1, what=f"the fine angle +{angle:.1f}°")
        seen = self.thumbs_seen(s, photo)
        ed.key("Enter")
        rows = self.wait_rows(photo, count + 1, "the crop row")
        cr.wait_closed()
        self.assertEqual(rows[-1][1], "crop")
        crop = rows[-1][3]
        self.assertAlmostEqual(crop["rotationAngle"], sent_angle, delta=0.01)
        # The crop lies in the unturned photo: on its side at an odd turn.
        shown_w, shown_h = (crop["height"], crop["width"]) if quarter_turns % 2 else (crop["width"], crop["height"])
        path = self.new_thumbnail(s, photo, seen)
        tw, th = image_size(path)
        self.assertAlmostEqual(tw / th, shown_w / shown_h, delta=0.03, msg=f"thumbnail {tw}x{th}, crop {crop}")
        thumb = file_pixels(path, SAMPLES)
        self.assertNotIn("noir", file_pixels(path, EDGES), "black along the thumbnail's edges")
        try:
            wait_until(lambda: cr.viewer_pixels(shown_w, shown_h, SAMPLES) == thumb, 15, 0.2,
                       what="the viewer showing the thumbnail's region")
        except TimeoutError:
            raise AssertionError(f"the viewer reads {cr.viewer_pixels(shown_w, shown_h, SAMPLES)}, "
                                 f"the thumbnail {thumb}") from None
        self.assertNotIn("noir", cr.viewer_pixels(shown_w, shown_h, EDGES), "black along the viewer's edges")
        return thumb

    def test_crop_straighten_turn_mirror_and_refusal(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            cr = Crop(s, ed)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            first, second, third, fourth = self.ids
            self.open_patient_session(s, p, TITLE, first)
            proxy = {x["id"]: x for x in s.ok("photo_list_by_session", {"sessionId": self.session})}

            with self.subTest("1:1 from the panel, applied with Enter"):
                cr.start()
                shot(s, "01-crop-tool")
                cr.panel_button("1:1")
                wait_until(lambda: abs(cr.frame()["w"] - cr.frame()["h"]) <= 1, 10, 0.1, what="a square frame")
                seen = self.thumbs_seen(s, first)
                before_src = cr.strip_src(first)
                ed.key("Enter")
                rows = self.wait_rows(first, 1, "the crop row")
                cr.wait_closed()
                self.assertEqual([r[1] for r in rows], ["crop"])
                value = rows[0][3]
                self.assertEqual(value["width"], value["height"], value)
                self.assertEqual((value["refWidth"], value["refHeight"]), (proxy[first]["width"], proxy[first]["height"]))
                self.assertEqual(value["rotationAngle"], 0)
                w, h = image_size(self.new_thumbnail(s, first, seen))
                self.assertLessEqual(abs(w - h), 1, f"thumbnail {w}x{h}")
                wait_until(lambda: cr.strip_src(first) not in (None, before_src), 20, 0.2,
                           what="the filmstrip showing the new thumbnail")
                shot(s, "02-square-crop")

            with self.subTest("an unchanged crop sends nothing"):
                count = len(self.rows(first))
                cr.start()
                ed.key("Enter")
                cr.wait_closed()
                time.sleep(1.0)
                self.assertEqual(len(self.rows(first)), count, self.rows(first))

            with self.subTest("4:3 then Vertical, applied with the panel's button"):
                self.select(ed, second)
                cr.start()
                cr.panel_button("4:3")
                cr.panel_button("Vertical")
                wait_until(lambda: cr.frame()["h"] > cr.frame()["w"], 10, 0.1, what="a portrait frame")
                shot(s, "03-portrait-frame")
                seen = self.thumbs_seen(s, second)
                cr.panel_button("Appliquer")
                rows = self.wait_rows(second, 1, "the crop row")
                cr.wait_closed()
                value = rows[-1][3]
                self.assertEqual(rows[-1][1], "crop")
                self.assertAlmostEqual(value["width"] / value["height"], 3 / 4, delta=0.01)
                self.assertEqual(value["height"], proxy[second]["height"], value)  # as tall as the photo
                w, h = image_size(self.new_thumbnail(s, second, seen))
                self.assertAlmostEqual(h / w, 4 / 3, delta=0.02)
                cum = self.photo_row(second)
                self.assertIsNotNone(cum[4])
                shot(s, "04-portrait-crop")

            with self.subTest("a drag beside the photo turns it by (dx + dy) × 0.1°; the angle goes with the crop"):
                count = len(self.rows(second))
                cr.start()
                f0 = cr.frame()
                v = cr.viewer_rect()
                r = cr.image_rect()
                # Beside the photo (left of it), well away from the frame's handles.
                self.assertGreater(r["left"] - v["left"], 40, "no room beside the photo")
                x = (v["left"] + r["left"]) / 2
                cr.drag(x, v["top"] + 0.3 * v["height"], x, v["top"] + 0.3 * v["height"] + 50)
                wait_until(lambda: s.script("return document.querySelector('[data-testid=crop-fine-angle]').textContent")
                           == "+5.0°", 10, 0.1, what="the fine angle +5.0°")
                f1 = cr.frame()
                self.assertLess(f1["w"], f0["w"], "the frame was not fitted into the turned photo")
                shot(s, "04b-fine-angle")
                ed.key("Enter")
                rows = self.wait_rows(second, count + 1, "the turned crop row")
                cr.wait_closed()
                self.assertEqual(rows[-1][1], "crop")
                self.assertEqual(rows[-1][3]["rotationAngle"], 5.0)

            with self.subTest("straightening by two clicks 3° off the horizontal"):
                self.select(ed, third)
                ed.button_titled("Redresser")
                p.wait_text("Cliquez pour poser le premier point", 10)
                r = cr.image_rect()
                x0, y0 = r["left"] + 0.2 * r["width"], r["top"] + 0.5 * r["height"]
                dx = 0.6 * r["width"]
                cr.click_at(x0, y0)
                p.wait_text("Cliquez pour poser le second point — Échap pour annuler", 10)
                shot(s, "05-first-point")
                y1 = y0 + dx * math.tan(math.radians(3))
                cr.click_at(x0 + dx, y1)
                rows = self.wait_rows(third, 1, "the straighten row")
                self.assertEqual([r_[1] for r_ in rows], ["straighten"])
                value = rows[0][3]
                sent = -math.degrees(math.atan2(round(y1) - round(y0), round(x0 + dx) - round(x0)))
                self.assertAlmostEqual(value["rotationAngle"], sent, delta=0.01)
                self.assertAlmostEqual(value["rotationAngle"], -3, delta=0.15)
                self.assertFalse(s.script("return !!document.querySelector('[data-testid=straighten-overlay]')"))
                shot(s, "06-straightened")

            with self.subTest("Rotation +90° then Miroir horizontal: an orientation row and a flip on the other axis"):
                count = len(self.rows(third))
                cr.menu("Orientation", "Rotation +90°")
                rows = self.wait_rows(third, count + 1, "the orientation row")
                self.assertEqual(rows[count][1:], ("orientation", "orientation", {"quarterTurns": 1}))
                cr.menu("Orientation", "Miroir horizontal")
                rows = self.wait_rows(third, count + 2, "the flip row")
                self.assertEqual((rows[count + 1][1], rows[count + 1][2]), ("flip", "flipV"))
                self.assertEqual(rows[count + 1][3], {"flipV": True})
                shot(s, "07-turned-mirrored")

            with self.subTest("Ctrl+Z takes the mirror back"):
                last = self.rows(third)[-1][0]
                wait_until(lambda: self.photo_row(third)[0] == last, 10, 0.2, what="the cursor on the flip")
                ed.key("z", ctrl=True)
                wait_until(lambda: self.photo_row(third)[0] < last, 10, 0.2, what="the cursor before the flip")
                self.assertEqual(self.photo_row(third)[0], self.rows(third)[-2][0])
                shot(s, "08-undone")

            with self.subTest("turned +90° and cropped: the viewer and the thumbnail show what was framed"):
                self.select(ed, fourth)
                count = len(self.rows(fourth))
                seen = self.thumbs_seen(s, fourth)
                cr.menu("Orientation", "Rotation +90°")
                self.wait_rows(fourth, count + 1, "the orientation row")
                # The turn's own thumbnail first: under load it can come after the crop is applied,
                # and would be taken for the crop's (whose job then replaces its file).
                self.new_thumbnail(s, fourth, seen)
                # Turned clockwise the photo stands 900 × 1200: blue top-left, red top-right,
                # yellow bottom-left, green bottom-right. The frame covers 10 % to 70 % of it.
                turned = ["bleu", "rouge", "jaune", "vert"]
                self.assertEqual(turned, self.framed_and_shown(s, cr, ed, fourth, 1, 0, 0), "the turned crop")
                # The histogram now counts the visible zone in the page: blue (green level 60) covers
                # 16 parts of it, green (170) 4, where the whole photo has them alike.
                peaks = lambda g: (max(g[50:71]), max(g[155:186])) if g else None  # noqa: E731
                try:
                    wait_until(lambda: (p_ := peaks(self.green_levels(s))) and p_[0] >= 1.6 * p_[1], 10, 0.2,
                               what="the zone's histogram")
                except TimeoutError:
                    raise AssertionError(f"green peaks at 60 and 170: {peaks(self.green_levels(s))}") from None
                shot(s, "10-turned-crop")

            with self.subTest("then \"Miroir horizontal\": the viewer and the thumbnail mirror it alike"):
                count = len(self.rows(fourth))
                seen = self.thumbs_seen(s, fourth)
                cr.menu("Orientation", "Miroir horizontal")
                rows = self.wait_rows(fourth, count + 1, "the flip row")
                self.assertEqual((rows[-1][1], rows[-1][2]), ("flip", "flipV"))
                crop = next(r_[3] for r_ in reversed(rows) if r_[1] == "crop")
                path = self.new_thumbnail(s, fourth, seen)
                tw, th = image_size(path)
                self.assertAlmostEqual(th / tw, crop["width"] / crop["height"], delta=0.03)
                mirrored = ["rouge", "bleu", "vert", "jaune"]
                self.assertEqual(file_pixels(path, SAMPLES), mirrored, "thumbnail after the mirror")
                wait_until(lambda: cr.viewer_pixels(crop["height"], crop["width"], SAMPLES) == mirrored, 15, 0.2,
                           what=f"the viewer mirrored like the thumbnail (reads "
                                f"{cr.viewer_pixels(crop['height'], crop['width'], SAMPLES)})")
                shot(s, "11-mirrored-crop")

            with self.subTest("a new crop of the turned, mirrored photo at +3°"):
                # Mirrored on screen: red top-left, blue top-right, green bottom-left, yellow bottom-right.
                shown = ["rouge", "bleu", "vert", "jaune"]
                self.assertEqual(shown, self.framed_and_shown(s, cr, ed, fourth, 1, 3, -3), "the turned crop at 3°")
                shot(s, "12-mirrored-turned-crop")

            with self.subTest("a crop the back end refuses: its text shown, nothing written"):
                self.select(ed, first)
                path = proxy[first]["proxyPath"]
                if not os.path.isabs(path):
                    path = os.path.join(self.catalog, path)
                subprocess.run(["mogrify", "-resize", "50%", path], check=True)
                before_rows = self.rows(first)
                before_photo = self.photo_row(first)
                cr.start()
                cr.panel_button("16:9")
                wait_until(lambda: cr.frame()["w"] > 1.7 * cr.frame()["h"], 10, 0.1, what="a 16:9 frame")
                ed.key("Enter")
                p.wait_text("CROP_FRAME_MISMATCH", 15)
                cr.wait_closed()
                shot(s, "09-refused")
                time.sleep(0.5)
                self.assertEqual(self.rows(first), before_rows)
                self.assertEqual(self.photo_row(first), before_photo)

            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "mogrify", "identify", "exiftool", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_crop_tools: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
