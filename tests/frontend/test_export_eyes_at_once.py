#!/usr/bin/env python3
"""Automatic eye masking covers the eyes of every photo it exports, however
early "Exporter" is clicked, in the real window.

Two portraits of 24 MP (the astronaut portrait, and a second face made from
it at test time: mirrored, cut to an upright frame and scaled otherwise) in
one session, opened on the export screen with "Automatique" on, as a new
workstation has it:
- at 1280 × 800, "Exporter 2 images" clicked by the page itself the moment
  it can be clicked (the screen has just opened, no eye is known yet);
- at 1600 × 1000, the click made once the first portrait's band is known,
  while the second portrait's detection runs.
Each time both files are written, "Export terminé !" is said, and in each
JPEG the eyes differ strongly from the original while the photo away from
the face does not."""
import glob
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
from test_export_screen import Export, jpgs  # noqa: E402
from test_export_landmarker import difference, image_size  # noqa: E402

# The astronaut portrait: the face models' own test picture when this machine has it,
# else the repository's smaller copy of the same picture.
SHARED_PORTRAIT = "/work/shared/models/portrait-astronaut.png"
FIXTURE_PORTRAIT = os.path.join(HERE, "..", "fixtures", "portrait.jpg")
PATIENT = ("Perrin", "Lucie")
TITLE = "Portraits"
# The astronaut's eyes, in fractions of the square portrait.
EYES = ((0.39, 0.20), (0.49, 0.20))
# Her face (brows to chin, ear to ear, with room): the masked band lies inside it.
FACE = (0.22, 0.02, 0.68, 0.45)


def portrait():
    return SHARED_PORTRAIT if os.path.exists(SHARED_PORTRAIT) else FIXTURE_PORTRAIT


class Photo:
    """A 24 MP portrait made from the square one: a frame of it (fractions x0, y0, x1, y1 of the
    square, after an optional mirror) scaled to width × height. Knows where the eyes and the face are."""

    def __init__(self, name, frame, size, mirror):
        self.name, self.frame, self.size, self.mirror = name, frame, size, mirror

    def to_frame(self, x, y):
        if self.mirror:
            x = 1 - x
        x0, y0, x1, y1 = self.frame
        return (x - x0) / (x1 - x0), (y - y0) / (y1 - y0)

    def eyes(self):
        return [self.to_frame(x, y) for x, y in EYES]

    def face(self):
        (ax, ay), (bx, by) = self.to_frame(FACE[0], FACE[1]), self.to_frame(FACE[2], FACE[3])
        return min(ax, bx), min(ay, by), max(ax, bx), max(ay, by)

    def make(self, source, folder):
        self.path = os.path.join(folder, self.name)
        w, h = self.size
        side = int(subprocess.run(["identify", "-format", "%w", source], check=True, capture_output=True,
                                  text=True).stdout)
        x0, y0, x1, y1 = (round(v * side) for v in self.frame)
        cmd = ["convert", source, "-colorspace", "sRGB", "-alpha", "off"]
        if self.mirror:
            cmd.append("-flop")
        cmd += ["-crop", f"{x1 - x0}x{y1 - y0}+{x0}+{y0}", "+repage", "-resize", f"{w}x{h}!", "-quality", "95",
                self.path]
        subprocess.run(cmd, check=True)
        return self.path


PHOTOS = [
    # The portrait's top, landscape: 6000 × 4000.
    Photo("portrait_face.jpg", (0.0, 0.0, 1.0, 2 / 3), (6000, 4000), mirror=False),
    # The same face mirrored, in an upright frame around it: 4000 × 6000.
    Photo("portrait_miroir.jpg", (0.23, 0.0, 0.82, 0.885), (4000, 6000), mirror=True),
]

# Installed in the page before Ctrl+E: clicks the export button the moment it can be
# clicked and, for "second-detecting", once the first portrait's band is known while
# the second one's detection runs; notes what the screen showed then.
EARLY_CLICK = """
const wait = arguments[0];
window.__earlyClick = null;
let openedAt = null;
const timer = setInterval(() => {
  if (!document.querySelector('[data-testid=export-page]')) return;
  if (openedAt === null) openedAt = performance.now();
  const b = document.querySelector('[data-testid=export-button]');
  if (!b || b.disabled) return;
  const rows = [...document.querySelectorAll('[data-testid=export-list] li')];
  const bands = rows.map((r) => !!r.querySelector('.exp-anon-badge'));
  const detecting = !!document.querySelector('.exp-privacy-note');
  if (wait === 'second-detecting' && !(rows.length === 2 && bands[0] && !bands[1] && detecting)) return;
  clearInterval(timer);
  window.__earlyClick = {afterMs: Math.round(performance.now() - openedAt), label: b.textContent.trim(), detecting, bands};
  b.click();
}, 5);"""
AT_ONCE = "at-once"
SECOND_DETECTING = "second-detecting"


def shot(s, name):
    return fe.shot(s, name, "export-eyes-at-once")


def share_changed(exported, original, blank, above):
    """The share (0..1) of the pixels outside `blank` (x0, y0, x1, y1) that differ by more
    than `above` (0..255, grey) between two same-size images."""
    x0, y0, x1, y1 = blank
    out = subprocess.run(["convert", exported, original, "-compose", "difference", "-composite", "-colorspace", "gray",
                          "-threshold", f"{above / 255 * 100}%", "-fill", "black", "-draw",
                          f"rectangle {x0},{y0} {x1},{y1}", "-format", "%[fx:mean]", "info:"],
                         check=True, capture_output=True, text=True).stdout
    w, h = image_size(exported)
    return float(out) * w * h / (w * h - (x1 - x0 + 1) * (y1 - y0 + 1))


class EyesMaskedHoweverEarly(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-eyes-at-once-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = os.path.join(cls.home, "Appareil")
        os.makedirs(folder)
        cls.files = [p.make(portrait(), folder) for p in PHOTOS]

    def fill(self, s):
        self.ids = self.create_session_with_photos(s, PATIENT, TITLE, self.files)

    def export_early(self, s, p, when, out):
        """Opens the session's two photos on the export screen with the page set to click
        "Exporter" as `when` allows; answers the folder question with `out`."""
        ed = se.Screen(s)
        self.open_patient_session(s, p, TITLE, photo=None)
        wait_until(lambda: len(ed.strip()) == 2, 90, 0.2, what="the two portraits in the strip")
        if not os.path.isdir(out):
            # The first export asks for the folder; the screen keeps it for the next ones.
            os.makedirs(out)
            s.ok("plugin:automation|push_dialog_answer", {"answer": out})
        s.script(EARLY_CLICK, when)
        ed.key("a", ctrl=True)
        ed.key("e", ctrl=True)
        ex = Export(s)
        wait_until(ex.shown, 60, 0.05, what="the export screen")
        wait_until(lambda: s.script("return window.__earlyClick"), 180, 0.05, what="the early click")
        clicked = s.script("return window.__earlyClick")
        print(f"clicked {clicked}", flush=True)
        shot(s, f"{when}-clicked")
        return ex, clicked

    def detection_lines(self, s):
        lines = [l for l in s.log_text().splitlines() if "faceLandmarker" in l or "EyeDetection" in l]
        return "; the log's detection lines:\n" + "\n".join(lines) if lines else ""

    def assert_eyes_masked(self, s, out, clicked):
        written = jpgs(out)
        self.assertEqual(sorted(os.path.basename(f) for f in written), sorted(p.name for p in PHOTOS), written)
        for photo in PHOTOS:
            [exported] = [f for f in written if os.path.basename(f) == photo.name]
            w, h = image_size(exported)
            self.assertEqual((w, h), photo.size, exported)
            with self.subTest(photo.name):
                half = round(0.012 * w)
                for ex_, ey_ in photo.eyes():
                    cx, cy = round(ex_ * w), round(ey_ * h)
                    eye, _ = difference(exported, photo.path, crop=(2 * half, 2 * half, cx - half, cy - half))
                    print(f"{photo.name}: eye at {ex_:.3f}, {ey_:.3f} differs by {eye:.1f}", flush=True)
                    self.assertGreater(eye, 12, f"the eye at {ex_:.3f}, {ey_:.3f} of {photo.name} differs by only "
                                       f"{eye:.1f} from the original (click {clicked})" + self.detection_lines(s))
                fx0, fy0, fx1, fy1 = photo.face()
                face = (max(0, round(fx0 * w)), max(0, round(fy0 * h)), min(w - 1, round(fx1 * w)),
                        min(h - 1, round(fy1 * h)))
                rest, _ = difference(exported, photo.path, blank=face)
                self.assertLess(rest, 1.5, f"away from the face {photo.name} differs by {rest:.2f} on average")
                changed = share_changed(exported, photo.path, face, above=24)
                print(f"{photo.name}: away from the face {rest:.2f}, {changed:.4%} above 24", flush=True)
                self.assertLess(changed, 0.001, f"{changed:.2%} of {photo.name} away from the face changed")

    def test_export_clicked_at_once_then_during_the_second_detection(self):
        with Session(fe.BINARY, home=self.home, screen=(1280, 800)) as s:
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            out = os.path.join(self.home, "Sorties")
            ex, clicked = self.export_early(s, p, AT_ONCE, out)
            with self.subTest("clicked the moment it can be, at 1280 px: both portraits masked"):
                self.assertEqual(clicked["label"], "Exporter 2 images", clicked)
                self.assertEqual(clicked["bands"], [False, False], clicked)
                self.assertIn("Export terminé !", ex.wait_done(timeout=400))
                shot(s, "01-done")
                self.assert_eyes_masked(s, out, clicked)
            self.assert_clean_log(s.log_text())
        for f in jpgs(out):
            os.remove(f)

        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            p.wait_text(PATIENT[0], timeout=90)
            ex, clicked = self.export_early(s, p, SECOND_DETECTING, out)
            with self.subTest("clicked while the second portrait's detection runs: both masked"):
                self.assertEqual((clicked["bands"], clicked["detecting"]), ([True, False], True), clicked)
                self.assertIn("Export terminé !", ex.wait_done(timeout=400))
                shot(s, "02-done")
                self.assert_eyes_masked(s, out, clicked)
            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "identify", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_export_eyes_at_once: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
