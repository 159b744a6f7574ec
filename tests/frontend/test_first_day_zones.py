#!/usr/bin/env python3
"""The first change of a local zone, in the real window: "Pinceau" adds a
zone, a stroke is painted with the pointer, then the zone's "Luminosité" is
dragged with the pointer, three times. The preview engine makes the zone's
raster when the stroke is painted (its log says so once), not when the first
setting arrives; each drag is drawn (the zone brighter, the rest unchanged)
without toggling "Afficher la zone", and no drag makes the raster again."""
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
import viewer_actions  # noqa: E402
from test_zones_healing import Layers  # noqa: E402

PATIENT = ("Martin", "Sophie")
TITLE = "Retouche"
W, H = 3000, 2000


def shot(s, name):
    return fe.shot(s, name, "first-day-zones")


def light(px):
    return sum(px[:3])


class FirstZoneChange(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-first-day-zones-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = os.path.join(cls.home, "Appareil")
        os.makedirs(folder)
        cls.photo = os.path.join(folder, "DSC_2001.jpg")
        subprocess.run(["convert", "-size", f"{W}x{H}", "xc:#6a5a50", "-quality", "92", cls.photo], check=True)

    def fill(self, s):
        self.ids = self.create_session_with_photos(s, PATIENT, TITLE, [self.photo])
        self.pid = self.ids["DSC_2001.jpg"]

    def stroke_saved(self):
        rows = self.query("SELECT parameter_value FROM photo_adjustments_history WHERE photo_id = ? AND"
                          " parameter_path = 'masks' ORDER BY sequence DESC LIMIT 1", self.pid)
        return bool(rows) and bool(se.parse_value(rows[0][0])[0]["strokes"])

    def drag_slider(self, s, ed, label, fraction):
        """A real pointer drag of the slider's thumb to `fraction` of its track (the pointer
        comes over the section's controls first, as a user's does), then kept there."""
        css = ed.slider(label)
        # Once its section has finished opening (its body no longer clips it), in sight.
        wait_until(lambda: s.script("const b = document.querySelector(arguments[0]).closest('.adj-section-body');"
                                    "return !b || b.scrollHeight <= b.clientHeight", css), 10, 0.1,
                   what="the section open")
        s.script("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", css)
        where = lambda: s.script("const e = document.querySelector(arguments[0]); const b = e.getBoundingClientRect();"  # noqa: E731
                                 "return {left: b.left, top: b.top, width: b.width, height: b.height,"
                                 " v: (+e.value - +e.min) / (+e.max - +e.min)}", css)
        # Where the user sees it: once the panel stopped moving (a section that opens grows).
        seen = [where(), where()]
        r = wait_until(lambda: seen.append(where()) or (seen[-1] if seen[-1] == seen[-2] == seen[-3] else None), 10,
                       0.2, what="the slider in place")
        y = r["top"] + r["height"] / 2
        x0 = r["left"] + 8 + r["v"] * (r["width"] - 16)
        x1 = r["left"] + 8 + fraction * (r["width"] - 16)
        viewer_actions.drag_path(s, [(x0, y), (x1, y)], steps=6, duration=20)

    def test_the_first_change_of_a_zone_is_drawn(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            vw = viewer_actions.Viewer(s, W, H)
            ly = Layers(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, TITLE, self.pid)
            wait_until(lambda: ly.add_buttons() is not None, 15, 0.1, what="the Calques block")
            ly.add("Pinceau")
            wait_until(lambda: ly.rows() == [{"name": "Pinceau 1", "selected": True}], 10, 0.1,
                       what="the zone Pinceau 1 selected")
            vw.drag([(0.3, 0.5), (0.5, 0.5), (0.7, 0.5)])
            zone = "canvas[data-testid=mask-zone-canvas]"
            wait_until(lambda: vw.overlay_pixel(0.5, 0.5, zone)[3] > 60, 15, 0.1, what="the zone's overlay")
            wait_until(self.stroke_saved, 15, 0.2, what="the stroke in the history")
            # The zone's raster is made for the stroke, while the user goes to the sliders: its
            # first setting then costs the preview a frame like any other change.
            rasters = lambda: s.log_text().count("[Engine] masque 0 ")  # noqa: E731
            try:
                wait_until(lambda: rasters() == 1, 30, 0.2, what="the zone's raster made for the stroke")
            except TimeoutError:
                raise AssertionError(f"{rasters()} raster(s) of the zone once painted, none expected later") from None
            # The zone stays shown ("Afficher la zone" untouched) for the whole test.
            inside, outside = vw.photo_pixel(0.5, 0.5), vw.photo_pixel(0.5, 0.9)
            shot(s, "01-zone-painted")

            for n, fraction in enumerate((0.75, 0.95, 0.6), start=1):
                with self.subTest(move=n, fraction=fraction):
                    before = light(vw.photo_pixel(0.5, 0.5))
                    self.drag_slider(s, ed, "Luminosité", fraction)
                    value = s.script("return +document.querySelector('input[type=range][aria-label=\"Luminosité\"]').value")
                    want = light(inside) + (40 if fraction >= 0.75 else 10)

                    def drawn():
                        px = vw.photo_pixel(0.5, 0.5)
                        return px if light(px) != before and light(px) >= want else None
                    try:
                        wait_until(drawn, 15, 0.1, what=f"move {n} drawn")
                    except TimeoutError:
                        raise AssertionError(f"move {n} to {value} not drawn: the zone reads {vw.photo_pixel(0.5, 0.5)}"
                                             f" (it read {before} before, {inside} unedited)") from None
                    self.assertLess(abs(light(vw.photo_pixel(0.5, 0.9)) - light(outside)), 20, "outside the zone")
                    shot(s, f"02-move-{n}")
            self.assertEqual(rasters(), 1, "the zone's raster made again by its settings")
            self.assertTrue(s.script("const l = [...document.querySelectorAll('label')].find(l => l.textContent.trim()"
                                     " === 'Afficher la zone (O)'); return !!l && l.querySelector('input').checked"))
            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_first_day_zones: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
