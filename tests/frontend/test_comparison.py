#!/usr/bin/env python3
"""The comparison mode ("Superposition") in the real window: two photos put
in the multi-view with ctrl+click, the mode turned on from the header with
the reference locked; the top photo dragged aside with real pointer input
leaves an edge of the bottom frame bare, so "Recadrer" sends a crop of the
top photo only, padded past its edge by the drag (read in catalog.db: the
bottom photo has no crop row), after which there is nothing left to crop;
the manual crop is refused with its dialog while locked, and the dialog's
"Passer à « Les deux »" stores the unlocked default; the next comparison
starts unlocked, the top photo zoomed by a typed offset and moved, and
"Recadrer" crops both photos to the same aspect, inside their images,
before the comparison ends."""
import json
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
import viewer_actions  # noqa: E402

PATIENT = ("Garnier", "Lucas")
TITLE = "Suivi avant / après"
PHOTO_W, PHOTO_H = 640, 480
# Shooting order c1, c2, c3.
PHOTOS = [
    ("c1.jpg", "#6a8caf", "2024:06:03 09:00:00"),
    ("c2.jpg", "#af8c6a", "2024:06:03 09:05:00"),
    ("c3.jpg", "#6aaf8c", "2024:06:03 09:10:00"),
]
SHIFT_PX = 60
HATCHED_TITLE = ("Recadre l'image du dessus au cadre de celle du dessous. Les zones hachurées, qu'elle ne couvre "
                 "pas, sortiront en noir")


def shot(s, name):
    return fe.shot(s, name, "comparison")


def make_photos(folder):
    return sf.make_gradient_photos(folder, PHOTOS, PHOTO_W, PHOTO_H)


class Comparison:
    """The comparison mode through its DOM contract and real pointer input."""

    def __init__(self, s):
        self.s = s

    def state(self):
        return self.s.script("const v = document.querySelector('[data-testid=comparison-viewer]');"
                             "return v ? [v.dataset.bottomId, v.dataset.topId, v.dataset.lock] : null")

    def wait_state(self, expected, timeout=15):
        try:
            wait_until(lambda: self.state() == expected, timeout, 0.1, what=f"comparison {expected}")
        except TimeoutError:
            raise AssertionError(f"the comparison viewer reads {self.state()}, expected {expected}") from None

    def wait_drawn(self, timeout=40):
        """Both layers have a frame drawn."""
        js = ("return [...document.querySelectorAll('[data-testid=comparison-viewer] [data-testid=multi-pane]')]"
              ".map(p => p.getAttribute('data-frame-seq'))")
        try:
            wait_until(lambda: (lambda seqs: len(seqs) == 2 and all(seqs))(self.s.script(js)), timeout, 0.2,
                       what="both layers drawn")
        except TimeoutError:
            raise AssertionError(f"the comparison's layers are not drawn: {self.s.script(js)}") from None

    def box(self):
        return self.s.script("const r = document.querySelector('[data-testid=comparison-viewer]')"
                             ".getBoundingClientRect(); return {left: r.left, top: r.top, width: r.width,"
                             " height: r.height}")

    def drag(self, dx, dy, steps=8):
        """A left-button drag from the viewer's centre, as W3C pointer actions."""
        b = self.box()
        x0, y0 = b["left"] + b["width"] / 2, b["top"] + b["height"] / 2
        viewer_actions.drag_path(self.s, [(x0, y0), (x0 + dx, y0 + dy)], steps, duration=20)

    def recadrer(self):
        return self.s.script("const b = document.querySelector('.cmp-recadrer');"
                             "return b ? {text: b.textContent.trim(), title: b.title, disabled: b.disabled} : null")

    def wait_recadrer(self, text, title=None, disabled=None, timeout=15):
        def ok():
            b = self.recadrer()
            return (b and b["text"] == text and (title is None or b["title"] == title)
                    and (disabled is None or b["disabled"] == disabled))
        try:
            wait_until(ok, timeout, 0.1, what=f"the button {text!r}")
        except TimeoutError:
            raise AssertionError(f"the crop button reads {self.recadrer()}, expected {text!r} / {title!r} / "
                                 f"disabled={disabled}") from None

    def dialog_text(self):
        return self.s.script("const d = document.querySelector('[role=dialog]'); return d ? d.innerText : null")

    def click_dialog_button(self, label):
        self.s.script("[...document.querySelectorAll('[role=dialog] button')].find(b => b.textContent.trim() ==="
                      " arguments[0]).click()", label)


class ComparisonInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-cmp-home-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = make_photos(os.path.join(cls.home, "Appareil"))

    def fill(self, s):
        by_name = self.create_session_with_photos(s, PATIENT, TITLE, self.files)
        self.p1, self.p2, self.p3 = (by_name[n] for n, _, _ in PHOTOS)

    def crop_rows(self, photo):
        """The photo's crop entries in catalog.db, oldest first, as dicts."""
        rows = self.query("SELECT parameter_value FROM photo_adjustments_history WHERE photo_id = ?"
                          " AND edit_type = 'crop' ORDER BY sequence", photo)
        out = []
        for (value,) in rows:
            v = value
            for _ in range(2):
                if isinstance(v, str):
                    v = json.loads(v)
            out.append(v)
        return out

    def test_lock_pads_the_top_photo_then_both_are_cropped_alike(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            cmp = Comparison(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, TITLE, self.p1)

            with self.subTest("two photos in the multi-view, then \"Superposition\" with the reference locked"):
                ed.click_item(self.p2, ctrl=True)
                wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=multi-pane]').length") == 2,
                           10, 0.1, what="two panes")
                ed.comparison_button("Mode Match — superposer les 2 images (M)")
                cmp.wait_state([self.p1, self.p2, "locked"])
                ed.wait_current(self.p2)
                cmp.wait_drawn()
                p.wait_text("Mode comparaison")
                cmp.wait_recadrer("Rien à recadrer", "L'image du dessus a déjà le cadre de celle du dessous", True)
                # The filmstrip marks the pair: the locked photo below, the other above.
                wait_until(lambda: s.script(
                    "const badge = (id) => [...document.querySelectorAll(`.fs-item[data-photo-id='${id}'] .fs-badge-role`)]"
                    ".map(b => [b.textContent, b.title]);"
                    "return JSON.stringify([badge(arguments[0]), badge(arguments[1]), badge(arguments[2])])",
                    self.p1, self.p2, self.p3) == json.dumps(
                    [[["Dessous", "Mode comparaison : image du dessous"]], [["Dessus", "Mode comparaison : image du dessus"]], []],
                    separators=(",", ":"), ensure_ascii=False), 10, 0.1, what="the \"Dessous\" and \"Dessus\" badges")
                shot(s, "01-superposed")

            with self.subTest("the top photo dragged aside: its crop alone, padded past its edge"):
                cmp.drag(SHIFT_PX, 0)
                cmp.wait_recadrer("Recadrer", HATCHED_TITLE, False)
                p.wait_text("L'image du dessus ne couvre pas tout le cadre")
                shot(s, "02-shifted-hatched")
                s.script("document.querySelector('.cmp-recadrer').click()")
                wait_until(lambda: self.crop_rows(self.p2), 15, 0.2, what="the top photo's crop row")
                time.sleep(0.5)
                self.assertEqual(self.crop_rows(self.p1), [], "the bottom photo must never be cropped with the lock on")
                [crop] = self.crop_rows(self.p2)
                self.assertTrue(crop.get("padOutside"), crop)
                self.assertEqual((crop["refWidth"], crop["refHeight"]), (PHOTO_W, PHOTO_H))
                b = cmp.box()
                fit = min(b["width"] / PHOTO_W, b["height"] / PHOTO_H)
                # The frame starts where the bottom photo does: SHIFT_PX screen pixels left of the top photo.
                self.assertLess(crop["x"], 0, crop)
                self.assertAlmostEqual(crop["x"], -SHIFT_PX / fit, delta=4, msg=crop)
                self.assertAlmostEqual(crop["width"] / crop["height"], PHOTO_W / PHOTO_H, delta=0.02, msg=crop)
                cmp.wait_state([self.p1, self.p2, "locked"])
                # Cropped to the bottom's frame, shown with the alignment reset: nothing left to crop.
                cmp.wait_recadrer("Rien à recadrer", disabled=True, timeout=20)
                shot(s, "03-top-cropped")

            with self.subTest("the manual crop is refused while locked; the dialog can switch to \"Les deux\""):
                ed.key("c")
                wait_until(lambda: cmp.dialog_text(), 10, 0.1, what="the refusal dialog")
                text = cmp.dialog_text()
                self.assertIn("Recadrage manuel indisponible", text)
                self.assertIn("Le recadrage manuel n'est pas disponible en mode", text)
                shot(s, "04-refused")
                cmp.click_dialog_button("Compris")
                wait_until(lambda: cmp.dialog_text() is None, 10, 0.1, what="the dialog closed")
                self.assertFalse(s.script("return !!document.querySelector('[data-testid=matched-crop-frame]')"))
                self.assertEqual(len(self.crop_rows(self.p2)), 1)
                ed.key("c")
                wait_until(lambda: cmp.dialog_text(), 10, 0.1, what="the refusal dialog again")
                cmp.click_dialog_button("Passer à « Les deux »")
                cmp.wait_state([self.p1, self.p2, "unlocked"])
                self.assertEqual(s.script("return localStorage.getItem('ostrel_match_default_mode')"), "unlocked")

            with self.subTest("the next comparison starts unlocked; \"Recadrer\" crops both alike and ends it"):
                ed.key("m")
                wait_until(lambda: cmp.state() is None, 10, 0.1, what="the comparison off")
                ed.click_item(self.p2, ctrl=True)
                ed.click_item(self.p3, ctrl=True)
                wait_until(lambda: s.script("return [...document.querySelectorAll('[data-testid=multi-pane]')]"
                                            ".map(p => p.dataset.photoId)") == [self.p1, self.p3], 10, 0.1,
                           what="p1 and p3 in the multi-view")
                ed.key("m")
                cmp.wait_state([self.p1, self.p3, "unlocked"])
                cmp.wait_drawn()
                ed.type_replacing("input[title='Décalage de zoom (éditable : tapez une valeur)']", "+30")
                wait_until(lambda: s.script("return document.querySelector(\"input[title='Décalage de zoom (éditable :"
                                            " tapez une valeur)']\").value") == "+30.0", 10, 0.1, what="+30.0 %")
                cmp.drag(25, -15)
                cmp.wait_recadrer("Recadrer", "Recadre les deux images à leur région commune", False)
                shot(s, "05-unlocked-zoomed")
                s.script("document.querySelector('.cmp-recadrer').click()")
                wait_until(lambda: self.crop_rows(self.p1) and self.crop_rows(self.p3), 15, 0.2,
                           what="crop rows for both photos")
                wait_until(lambda: cmp.state() is None, 15, 0.1, what="the comparison ended")
                wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=multi-pane]').length") == 2,
                           10, 0.1, what="the multi-view back")
                [bottom] = self.crop_rows(self.p1)
                [top] = self.crop_rows(self.p3)
                for c in (bottom, top):
                    self.assertFalse(c.get("padOutside", False), c)
                    self.assertGreaterEqual(c["x"], 0, c)
                    self.assertGreaterEqual(c["y"], 0, c)
                    self.assertLessEqual(c["x"] + c["width"], PHOTO_W, c)
                    self.assertLessEqual(c["y"] + c["height"], PHOTO_H, c)
                self.assertAlmostEqual(bottom["width"] / bottom["height"], top["width"] / top["height"], delta=0.02,
                                       msg=(bottom, top))
                # The top photo was shown 1.3 times larger: its crop is 1.3 times smaller.
                self.assertAlmostEqual(bottom["width"] / top["width"], 1.3, delta=0.03, msg=(bottom, top))
                self.assertEqual(len(self.crop_rows(self.p2)), 1)
                shot(s, "06-both-cropped")

            this_run = s.log_text()
            self.assertIn("[MatchCrop] auto : recadrage", this_run)
            self.assertIn("[MatchCrop] manuel refusé : référence verrouillée (dialogue affiché)", this_run)
            self.assert_clean_log(this_run)


if __name__ == "__main__":
    missing = [t for t in ("convert", "exiftool", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_comparison: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
