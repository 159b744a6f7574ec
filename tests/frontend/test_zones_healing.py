#!/usr/bin/env python3
"""Local zones and the healing tool in the real window: "Pinceau" in the
"Calques" block turns masking on, a zone is painted with a real pointer drag
on the viewer (its stroke read back from the "masks" history rows of
catalog.db, its green overlay drawn over the photo), Ctrl+Z takes the stroke
away (the develop record at the history cursor has no stroke) and Ctrl+Y
brings it back; the zone's "Luminosité" brightens the developed photo inside
the zone only; eleven zones disable both add buttons with "11 zones au
plus" and a deletion enables them again; the header's "Correcteur" turns
healing on and a click on a dark dot places a spot chosen by the back end
("healing" history row) and the dot is healed on the viewer; Delete removes
the spot, never the photo."""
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
import viewer_actions  # noqa: E402

PATIENT = ("Garnier", "Lucie")
TITLE = "Retouches locales"
PHOTOS = [
    ("z1.jpg", "#b08070", "2024:06:03 10:00:00"),
    ("z2.jpg", "#7080b0", "2024:06:03 10:05:00"),
]
PHOTO_W, PHOTO_H = 640, 480
LIMIT_TITLE = "11 zones au plus"
ADD_TITLES = {"Pinceau": "Nouvelle zone peinte au pinceau", "Couleur": "Nouvelle zone choisie par sa couleur"}


def shot(s, name):
    return fe.shot(s, name, "zones")


def make_photos(folder):
    """Two 4:3 gradients with a few dark dots (the defects to heal)."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for name, colour, when in PHOTOS:
        path = os.path.join(folder, name)
        subprocess.run(["convert", "-size", f"{PHOTO_W}x{PHOTO_H}", f"gradient:{colour}-#303030", "-fill", "#101010",
                        "-draw", "circle 320,144 326,144", "-draw", "circle 200,300 205,300", "-quality", "92", path],
                       check=True)
        subprocess.run(["exiftool", "-q", "-overwrite_original", f"-DateTimeOriginal={when}", path], check=True)
        paths.append(path)
    return paths


class Viewer(viewer_actions.Viewer):
    """Real pointer input on the viewer, at fractions of the photo."""

    def __init__(self, s):
        super().__init__(s, PHOTO_W, PHOTO_H)


class Layers:
    """The "Calques" block through its DOM."""

    def __init__(self, s):
        self.s = s

    def add_buttons(self):
        return self.s.script("""
            const add = document.querySelector('section[aria-label=Calques] .mk-add');
            return add ? [...add.querySelectorAll('button')].map(b => ({text: b.textContent.trim(), title: b.title,
                                                                          disabled: b.disabled})) : null;""")

    def add(self, kind):
        self.s.script("[...document.querySelectorAll('section[aria-label=Calques] .mk-add button')]"
                      ".find(b => b.textContent.trim() === arguments[0]).click()", kind)

    def rows(self):
        return self.s.script("return [...document.querySelectorAll('section[aria-label=Calques] li[data-mask-id]')]"
                             ".map(li => ({name: li.querySelector('.mk-name').textContent,"
                             " selected: li.getAttribute('aria-selected') === 'true'}))") or []

    def delete(self, name):
        self.s.script("const li = [...document.querySelectorAll('section[aria-label=Calques] li[data-mask-id]')]"
                      ".find(li => li.querySelector('.mk-name').textContent === arguments[0]);"
                      "li.querySelector('button[title=\"Supprimer cette zone\"]').click()", name)

    def clear_button(self):
        return self.s.script("const b = [...document.querySelectorAll('section[aria-label=Calques] button')]"
                             ".find(b => b.textContent.trim() === 'Effacer la zone'); return b ? b.disabled : null")

    def heading(self):
        return self.s.script("const h = document.querySelector('.adj-panel h2.adj-title'); return h ? h.textContent : null")


VIEWER_STATE = ("data-photo-id", "data-frame-seq", "data-frame-version", "data-detail-seq", "data-detail-version",
                "data-settings-version", "data-settings-placed", "data-requests")
# The app-log lines that tell where a develop change stopped short of the viewer.
PREVIEW_LOG = ("[preview]", "[GPU Preview]", "[Engine]", "non reçus", "kind=region", "[Viewer]")


def viewer_state(s):
    """The stage's frame and settings versions: the base frame and the detail
    drawn over it (sequence, settings version), the settings sent and taken,
    the requests on their way (asked at the page's clock, "now")."""
    try:
        return s.script("const v = document.querySelector('[data-testid=viewer]');"
                        "return v ? {...Object.fromEntries(arguments[0].map(a => [a, v.getAttribute(a)])),"
                        " now: Math.round(performance.now())} : null",
                        list(VIEWER_STATE))
    except Exception as e:  # noqa: BLE001 - a diagnostic must not hide the failure
        return f"unreadable: {e}"


def why_not_drawn(s, before):
    """What the viewer and the engine say when a develop change never reaches
    the canvas: the stage's state before the change and now, the engine's
    counts and the preview lines of the program's log."""
    parts = [f"viewer before the change {before}", f"viewer now {viewer_state(s)}"]
    try:
        parts.append(f"engine {s.ok('preview_engine_stats')}")
    except Exception as e:  # noqa: BLE001
        parts.append(f"engine stats unreadable: {e}")
    lines = [line for line in s.log_text().splitlines() if any(t in line for t in PREVIEW_LOG)]
    parts.append("program log, preview lines:\n" + "\n".join(line[:400] for line in lines[-30:]))
    return "\n".join(parts)


class ZonesAndHealingInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-zones-home-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = make_photos(os.path.join(cls.home, "Appareil"))

    def fill(self, s):
        by_name = self.create_session_with_photos(s, PATIENT, TITLE, self.files)
        self.first, self.second = by_name["z1.jpg"], by_name["z2.jpg"]

    # ---- catalog.db ----
    def rows(self, photo, path):
        return [(seq, se.parse_value(v)) for seq, v in self.query(
            "SELECT sequence, parameter_value FROM photo_adjustments_history"
            " WHERE photo_id = ? AND parameter_path = ? ORDER BY sequence", photo, path)]

    def cursor(self, photo):
        return self.query("SELECT current_sequence FROM photos WHERE id = ?", photo)[0][0]

    def at_cursor(self, photo, path):
        """The value of a develop setting at the photo's history cursor (None when never written)."""
        cur = self.cursor(photo)
        kept = [v for seq, v in self.rows(photo, path) if seq <= cur]
        return kept[-1] if kept else None

    def test_zones_and_healing(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            vw = Viewer(s)
            ly = Layers(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, TITLE, self.first)

            with self.subTest("the Calques block and a new brush zone"):
                wait_until(lambda: ly.add_buttons() is not None, 15, 0.1, what="the Calques block")
                p.wait_text("Une zone se règle à part : éclaircir les dents du fond, calmer la rougeur d'une gencive…")
                self.assertEqual({b["text"]: b["title"] for b in ly.add_buttons()}, ADD_TITLES)
                ly.add("Pinceau")
                wait_until(lambda: ly.rows() == [{"name": "Pinceau 1", "selected": True}], 10, 0.1,
                           what="the zone Pinceau 1 selected")
                self.assertEqual(ly.heading(), "Ajustements · Pinceau 1")
                self.assertTrue(ly.clear_button(), "Effacer la zone enabled on an empty zone")
                wait_until(lambda: self.at_cursor(self.first, "masks"), 10, 0.1, what="the masks history row")
                masks = self.at_cursor(self.first, "masks")
                self.assertEqual([(m["name"], m["kind"], m["strokes"]) for m in masks], [("Pinceau 1", "brush", [])])
                shot(s, "01-zone-added")

            with self.subTest("a zone painted with the pointer, its overlay drawn"):
                vw.drag([(0.3, 0.55), (0.5, 0.55), (0.7, 0.55)])

                def painted():
                    m = self.at_cursor(self.first, "masks")
                    return m if m and m[0]["strokes"] else None
                masks = wait_until(painted, 10, 0.1, what="a masks row with the stroke")
                stroke = masks[0]["strokes"][0]
                self.assertEqual((stroke["erase"], stroke["r"], stroke["hardness"]), (False, 0.06, 0.4))
                xs, ys = stroke["pts"][0::2], stroke["pts"][1::2]
                self.assertGreater(len(xs), 3)
                self.assertAlmostEqual(xs[0], 0.3, delta=0.02)
                self.assertAlmostEqual(xs[-1], 0.7, delta=0.02)
                for y in ys:
                    self.assertAlmostEqual(y, 0.55, delta=0.02)
                for v in stroke["pts"]:
                    self.assertEqual(round(v, 5), v)
                # The renderer's flat zone settings.
                self.assertIn("brightness", masks[0]["adjustments"])
                self.assertFalse(ly.clear_button())

                zone = "canvas[data-testid=mask-zone-canvas]"

                def green():
                    px = vw.overlay_pixel(0.5, 0.55, zone)
                    return px if px[1] > px[0] + 40 and px[1] > px[2] + 40 and px[3] > 60 else None
                try:
                    wait_until(green, 10, 0.1, what="the zone's green overlay on the stroke")
                except TimeoutError:
                    raise AssertionError(f"no green overlay on the stroke: {vw.overlay_pixel(0.5, 0.55, zone)}") from None
                self.assertEqual(vw.overlay_pixel(0.5, 0.15, zone)[3], 0, "the overlay covers more than the zone")
                shot(s, "02-zone-painted")

            with self.subTest("Ctrl+Z takes the stroke away, Ctrl+Y brings it back"):
                with_stroke = self.cursor(self.first)
                ed.key("z", ctrl=True)
                wait_until(lambda: self.cursor(self.first) < with_stroke, 10, 0.1, what="the cursor moved back")
                masks = self.at_cursor(self.first, "masks")
                self.assertEqual([m["strokes"] for m in masks], [[]])
                wait_until(lambda: ly.clear_button() is True, 10, 0.1, what="Effacer la zone disabled again")
                shot(s, "03-undone")
                ed.key("y", ctrl=True)
                wait_until(lambda: self.cursor(self.first) == with_stroke, 10, 0.1, what="the cursor on the stroke")
                wait_until(lambda: ly.clear_button() is False, 10, 0.1, what="the stroke back")

            with self.subTest("the zone's brightness reaches the preview engine inside the zone only"):
                inside, outside = vw.photo_pixel(0.5, 0.55), vw.photo_pixel(0.5, 0.85)
                before = viewer_state(s)
                ed.move_slider("Luminosité", [0.5, 1.0, 2.0])
                wait_until(lambda: self.at_cursor(self.first, "masks")[0]["adjustments"]["brightness"] == 2, 10, 0.1,
                           what="the zone's brightness in the history")

                def brighter():
                    px = vw.photo_pixel(0.5, 0.55)
                    return px if sum(px[:3]) > sum(inside[:3]) + 60 else None
                try:
                    wait_until(brighter, 20, 0.2, what="the zone drawn brighter")
                except TimeoutError:
                    raise AssertionError(f"the zone is not brighter on the viewer: {inside} → "
                                         f"{vw.photo_pixel(0.5, 0.55)}\n{why_not_drawn(s, before)}") from None
                after = vw.photo_pixel(0.5, 0.85)
                self.assertLess(abs(sum(after[:3]) - sum(outside[:3])), 20, f"outside the zone: {outside} → {after}")
                shot(s, "03b-zone-brighter")

            with self.subTest("eleven zones at most"):
                for _ in range(10):
                    ly.add("Pinceau")
                wait_until(lambda: len(ly.rows()) == 11, 10, 0.1, what="eleven zones")
                buttons = ly.add_buttons()
                self.assertEqual([(b["disabled"], b["title"]) for b in buttons], [(True, LIMIT_TITLE)] * 2)
                self.assertEqual(ly.rows()[-1], {"name": "Pinceau 11", "selected": True})
                wait_until(lambda: len(self.at_cursor(self.first, "masks") or []) == 11, 10, 0.1,
                           what="eleven masks in the history")
                shot(s, "04-eleven-zones")
                ly.delete("Pinceau 4")
                wait_until(lambda: len(ly.rows()) == 10, 10, 0.1, what="ten zones")
                buttons = ly.add_buttons()
                self.assertEqual({b["text"]: (b["disabled"], b["title"]) for b in buttons},
                                 {k: (False, v) for k, v in ADD_TITLES.items()})
                wait_until(lambda: len(self.at_cursor(self.first, "masks") or []) == 10, 10, 0.1,
                           what="ten masks in the history")
                names = [m["name"] for m in self.at_cursor(self.first, "masks")]
                self.assertNotIn("Pinceau 4", names)

            with self.subTest("a colour zone picks its colour with a click on the photo"):
                ly.add("Couleur")
                wait_until(lambda: (ly.rows() or [{}])[-1] == {"name": "Couleur 1", "selected": True}, 10, 0.1,
                           what="the zone Couleur 1 selected")
                p.wait_text("Cliquez sur la photo sur la couleur à retoucher (gencive, lèvre…).", 10)
                vw.click(0.5, 0.85)

                def picked():
                    m = self.at_cursor(self.first, "masks") or []
                    colour = [x for x in m if x["name"] == "Couleur 1"]
                    return colour[0]["color"] if colour and colour[0].get("color") else None
                colour = wait_until(picked, 15, 0.1, what="the picked colour in the history")
                self.assertAlmostEqual(colour["x"], 0.5, delta=0.01)
                self.assertAlmostEqual(colour["y"], 0.85, delta=0.01)
                self.assertEqual((colour["tolerance"], colour["feather"]), (14, 8))
                self.assertTrue(0 <= colour["l"] <= 100, colour)
                p.wait_text("Couleur choisie. Cliquez ailleurs sur la photo pour en choisir une autre.", 10)
                shot(s, "04b-colour-zone")

            with self.subTest("Escape leaves masking; the masks stay"):
                ed.key("Escape")
                wait_until(lambda: ly.heading() == "Ajustements", 10, 0.1, what="the whole photo again")
                self.assertEqual(len(self.at_cursor(self.first, "masks")), 11)

            with self.subTest("a healing spot placed by a click"):
                ed.button_titled("Correcteur")
                p.wait_text("Aucune correction", 10)
                p.wait_text("Cliquez sur un défaut (bulle, poussière, reflet) : il est remplacé par la zone voisine "
                            "la plus ressemblante.")
                shot(s, "05-healing-panel")
                dot = vw.photo_pixel(0.5, 0.3)
                self.assertLess(sum(dot[:3]), 150, f"the defect is not dark on the viewer: {dot}")
                vw.click(0.5, 0.3)
                spots = wait_until(lambda: self.at_cursor(self.first, "healing"), 15, 0.1, what="a healing row")
                self.assertEqual(len(spots), 1, spots)
                spot = spots[0]
                self.assertAlmostEqual(spot["x"], 0.5, delta=0.01)
                self.assertAlmostEqual(spot["y"], 0.3, delta=0.01)
                self.assertAlmostEqual(spot["r"], 0.015, places=5)
                self.assertTrue(0 <= spot["sx"] <= 1 and 0 <= spot["sy"] <= 1, spot)
                self.assertNotEqual((round(spot["sx"], 3), round(spot["sy"], 3)), (0.5, 0.3))
                p.wait_text("1 correction", 10)

                def healed():
                    px = vw.photo_pixel(0.5, 0.3)
                    return px if sum(px[:3]) > 150 else None
                try:
                    wait_until(healed, 20, 0.2, what="the dark dot healed on the viewer")
                except TimeoutError:
                    raise AssertionError(f"the dot under the spot is still dark: {vw.photo_pixel(0.5, 0.3)}") from None
                shot(s, "06-spot")
                # A press moved 5 px or more places nothing.
                r = vw.image_rect()
                vw.drag([(0.2, 0.7), (0.2 + 8 / r["width"], 0.7)], steps=2)
                time.sleep(1.0)
                self.assertEqual(len(self.at_cursor(self.first, "healing")), 1)
                ed.key("Delete")
                wait_until(lambda: self.at_cursor(self.first, "healing") == [], 10, 0.1, what="the spot removed by Delete")
                self.assertEqual(len(ed.strip()), len(PHOTOS), "Delete in the healing tool deleted a photo")

            self.assert_clean_log(s.log_text(), "[Retouche locale] aperçu de la zone impossible")


if __name__ == "__main__":
    missing = [t for t in ("convert", "exiftool", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_zones_healing: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
