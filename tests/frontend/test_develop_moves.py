#!/usr/bin/env python3
"""Develop settings reach the viewer, in the real window at a laptop's width
(1280 x 800): every move of the "Exposition" slider is drawn, its frame
rendered with the settings of that move, while the screen keeps receiving
answers of the back end (the session's scenario read again and again, as a
busy screen receives them while it syncs or mirrors a tablet).

The section is opened with the pointer, the photo changed by a click on the
filmstrip; the slider is moved the way the window tests and benches move it
(its value set, then its input and change events, from a script), right
after the section opens and later, and dragged with the pointer. After each
move the slider and its value show it, the viewer's base frame names the
settings version of that move (`data-frame-version`, the version sent and
taken, `data-settings-version` and `data-settings-placed`), and the photo
is drawn brighter or darker than before. A move the page lost (its value
put back before its change handler read it) was never sent: nothing drawn."""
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
import pointer  # noqa: E402
import viewer_actions  # noqa: E402

PATIENT = ("Fontaine", "Léa")
TITLE = "Bilan esthétique"
PHOTOS = [("d1.jpg", "#a08070", "2024:04:02 09:00:00"), ("d2.jpg", "#7090a0", "2024:04:02 09:01:00"),
          ("d3.jpg", "#80a070", "2024:04:02 09:02:00")]
SLIDER = 'input[type=range][aria-label="Exposition"]'
SCRIPT_MOVES = 24

# Answers of the back end landing all the time: the session's scenario read again every few milliseconds.
STREAM = """
window.__readsStop = false;
const tick = () => { if (window.__readsStop) return; window.dispatchEvent(new Event('scenarios:changed')); setTimeout(tick, 3); };
tick();
"""
# The move as a script makes it: the value, then the input and change events.
MOVE = """
const el = document.querySelector(arguments[0]);
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, arguments[1]);
el.dispatchEvent(new Event('input', {bubbles: true}));
el.dispatchEvent(new Event('change', {bubbles: true}));
"""
# The viewer: its frame and settings versions, the slider's value and shown text, and the canvas's mean luma.
STATE = """
const v = document.querySelector('[data-testid=viewer]');
const c = v.querySelector('canvas');
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let sum = 0, n = 0;
for (let i = 0; i < d.length; i += 4 * 61) { sum += 0.2126 * d[i] + 0.7152 * d[i + 1] + 0.0722 * d[i + 2]; n++; }
const row = [...document.querySelectorAll('.adj-slider')].find((r) => r.querySelector(arguments[0]));
return {photo: v.dataset.photoId, frame: Number(v.dataset.frameVersion), sent: Number(v.dataset.settingsVersion),
        placed: Number(v.dataset.settingsPlaced), luma: n ? sum / n : 0, value: row ? row.querySelector('input').value : null,
        shown: row ? row.querySelector('.adj-slider-value').textContent : null};
"""


def shot(s, name):
    return fe.shot(s, name, "develop-moves")


class DevelopMovesDrawn(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-develop-moves-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = sf.make_gradient_photos(os.path.join(cls.home, "Appareil"), PHOTOS, 1600, 1200)

    def fill(self, s):
        ids = self.create_session_with_photos(s, PATIENT, TITLE, self.files)
        self.ids = [ids[n] for n, _, _ in PHOTOS]
        s.ok("session_set_scenario", {"params": {"sessionId": self.session, "scenarioId": "scn_ortho_ol_debut"}})

    def state(self, s):
        return s.script(STATE, SLIDER)

    def open_section(self, s, ed):
        """The "Exposition" section opened with the pointer (closed first when it is open)."""
        if s.script("return !!document.querySelector(arguments[0])", SLIDER):
            pointer.click(s, "button.adj-section-title", "Exposition")
            wait_until(lambda: not s.script("return !!document.querySelector(arguments[0])", SLIDER), 10, 0.05,
                       what="the section closed")
        pointer.click(s, "button.adj-section-title", "Exposition")
        wait_until(lambda: s.script("return !!document.querySelector(arguments[0])", SLIDER), 10, 0.02,
                   what="the Exposition slider")

    def drag(self, s, value):
        """The slider's thumb dragged with the pointer to `value`."""
        r = s.script("const e = document.querySelector(arguments[0]); e.scrollIntoView({block: 'center'});"
                     "const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height, Number(e.value)]", SLIDER)
        at = lambda v: round(r[0] + 8 + (r[2] - 16) * (v + 4) / 8)  # noqa: E731 (range -4..4, the thumb's half width in)
        y = round(r[1] + r[3] / 2)
        viewer_actions.drag_path(s, [(at(r[4]), y), (at(value), y)], steps=6)

    def wait_drawn(self, s, before, value, how):
        """The move to `value` (None: wherever the drag left the slider) shown on the slider and drawn: a
        frame of the settings sent after it, its photo brighter (or darker) than before."""
        last = {}

        def drawn():
            st = last["st"] = self.state(s)
            if st["value"] is None or st["shown"] is None:
                return False
            now = float(st["value"])
            return ((abs(now - value) < 0.03 if value is not None else now != float(before["value"]))
                    and abs(float(st["shown"]) - now) < 0.03
                    and st["sent"] > before["sent"] and st["frame"] == st["sent"] == st["placed"]
                    and (st["luma"] - before["luma"]) * (now - float(before["value"])) > 0)
        try:
            wait_until(drawn, 15, 0.05, what=f"the move to {value} drawn")
        except TimeoutError:
            raise AssertionError(f"{how} to {value} never drawn: before {before}, now {last['st']}") from None
        return last["st"]

    def test_moves(self):
        with Session(fe.BINARY, home=self.home, screen=(1280, 800)) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.assertEqual(s.script("return innerWidth"), 1280)
            self.open_patient_session(s, p, TITLE, self.ids[0])
            s.script(STREAM)
            try:
                values = [1.0, -1.0, 2.0, -0.5, 0.5, -2.0]
                for k in range(SCRIPT_MOVES):
                    with self.subTest(f"move {k}"):
                        if k % 8 == 0:
                            # Another photo, by a click on the strip, then the section opened again.
                            photo = self.ids[(k // 8) % len(self.ids)]
                            if k:
                                pointer.click(s, f".fs-item[data-photo-id='{photo}']")
                                ed.wait_current(photo)
                            ed.wait_drawn(photo, timeout=40)
                        if k % 4 == 0:
                            self.open_section(s, ed)
                        before = self.state(s)
                        value = values[k % len(values)]
                        if float(before["value"]) == value:
                            value = -value
                        s.script(MOVE, SLIDER, str(value))
                        self.wait_drawn(s, before, value, "the slider moved by a script")
                        if k % 6 == 5:
                            before = self.state(s)
                            self.drag(s, 0.0)
                            self.wait_drawn(s, before, None, "the slider dragged")
                shot(s, "moves")
            finally:
                s.script("window.__readsStop = true")
            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "exiftool", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_develop_moves: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
