#!/usr/bin/env python3
"""A photo's first view, in the real window.

- The library opened from the home page: from its first painted frame on,
  every tile shows either its loaded thumbnail or a placeholder that is not
  black (a sampler in the page looks at each animation frame).
- The session screen opened on an unedited photo: the histogram of the photo
  as first drawn is there without any adjustment."""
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

PATIENT = ("Martin", "Sophie")
TITLE = "Bilan initial"
W, H = 3000, 2000
TILES = 24

# Long tasks on the page's thread (120 ms of every 150 ms), as a page gets on a
# machine that other work loads.
BUSY_ON = ("window.__busy = setInterval(() => { const t = performance.now();"
           " while (performance.now() - t < 120) {} }, 150);")
BUSY_OFF = "clearInterval(window.__busy);"

# Installed before the library opens: on every animation frame, each tile in
# sight is "image" (its thumbnail loaded), "waiting" (a placeholder over it),
# "missing" (the mark of an unreadable thumbnail) or "dark" (none of these:
# what the user sees is the tile's dark background).
SAMPLER = """
window.__tiles = {frames: 0, dark: 0, waiting: 0, darkSeen: null, placeholderColour: null};
const look = () => {
  const tiles = [...document.querySelectorAll('.lib-tile .fs-thumb')];
  if (tiles.length) {
    const t = window.__tiles;
    t.frames += 1;
    let dark = 0, waiting = 0;
    for (const el of tiles) {
      const r = el.getBoundingClientRect();
      if (r.bottom < 0 || r.top > innerHeight) continue;
      const img = el.querySelector('img');
      const shown = img && img.complete && img.naturalWidth > 0 && getComputedStyle(img).opacity === '1';
      const ph = el.querySelector('[data-testid=thumb-placeholder]');
      if (shown) continue;
      if (ph) { waiting += 1; t.placeholderColour = getComputedStyle(ph).backgroundColor; continue; }
      if (el.querySelector('.fs-thumb-missing') && !img) continue;
      dark += 1;
    }
    if (dark) { t.dark += 1; t.darkSeen = t.darkSeen || dark; }
    if (waiting) t.waiting += 1;
  }
  if (!window.__tilesStop) requestAnimationFrame(look);
};
requestAnimationFrame(look);
"""


def shot(s, name):
    return fe.shot(s, name, "first-day-first-view")


def rgb(css):
    """'rgb(r, g, b)' or 'rgba(r, g, b, a)' → (r, g, b)."""
    inner = css[css.index("(") + 1:css.index(")")]
    return tuple(float(x) for x in inner.split(",")[:3])


class FirstView(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-first-day-view-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = os.path.join(cls.home, "Appareil")
        os.makedirs(folder)
        # One large bright photo first (the session opens on it), then tiles for the library.
        cls.photos = [os.path.join(folder, "DSC_3000.jpg")]
        subprocess.run(["convert", "-size", f"{W}x{H}", "gradient:#f0e0d0-#b0a090", "-quality", "92",
                        cls.photos[0]], check=True)
        for i in range(1, TILES):
            path = os.path.join(folder, f"DSC_{3000 + i}.jpg")
            subprocess.run(["convert", "-size", "1600x1067", f"plasma:fractal", "-seed", str(i), "-quality", "90",
                            path], check=True)
            cls.photos.append(path)

    def fill(self, s):
        self.ids = self.create_session_with_photos(s, PATIENT, TITLE, self.photos)
        self.first = self.ids["DSC_3000.jpg"]

    def histogram(self, s):
        """The drawn RGB histogram: each channel's path, or None while it is empty."""
        return s.script("const g = document.querySelector('[data-testid=histogram-graph]');"
                        "if (!g) return null; const ps = [...g.querySelectorAll('path[data-channel]')];"
                        "return ps.length ? Object.fromEntries(ps.map(p => [p.dataset.channel, p.getAttribute('d')]))"
                        " : null")

    def test_first_view(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)

            with self.subTest("library tiles: a thumbnail or a placeholder, never black"):
                s.script(SAMPLER)
                p.click_button("Ouvrir la bibliothèque")
                wait_until(lambda: s.script("return document.querySelectorAll('.lib-tile .fs-thumb').length") >= 12,
                           30, 0.1, what="library tiles")
                loaded = ("return [...document.querySelectorAll('.lib-tile .fs-thumb')].filter(e => {"
                          " const r = e.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight; })"
                          ".every(e => { const i = e.querySelector('img'); return i && i.complete && i.naturalWidth > 0 })")
                wait_until(lambda: s.script(loaded), 30, 0.1, what="the thumbnails in sight loaded")
                s.script("window.__tilesStop = true")
                t = s.script("return window.__tiles")
                shot(s, "01-library")
                # Back to the home page, where the patient's row is.
                fe.FirstRunAndDeepLink.click_css(s, "button[aria-label='Retour à la liste des séances']")
                wait_until(lambda: s.script(f"return !!document.querySelector(\".patient-row[data-patient-id='{self.patient}']\")"),
                           20, 0.2, what="the home page's patient row")
                self.assertGreater(t["frames"], 0)
                self.assertEqual(t["dark"], 0, f"frames with black tiles (no thumbnail, no placeholder): {t}")
                if t["placeholderColour"]:
                    self.assertGreater(sum(rgb(t["placeholderColour"])), 3 * 30, f"a dark placeholder: {t}")

            with self.subTest("the histogram of the photo as first drawn"):
                s.script(BUSY_ON)
                try:
                    self.open_patient_session(s, p, TITLE, self.first)
                    curves = wait_until(lambda: self.histogram(s), 15, 0.1, what="the histogram")
                except TimeoutError:
                    raise AssertionError("no histogram for the photo as first drawn (no adjustment made)") from None
                finally:
                    s.script(BUSY_OFF)
                self.assertEqual(sorted(curves), ["blue", "green", "red"])
                # Untouched: no develop setting was stored to get it.
                rows = self.query("SELECT COUNT(*) FROM photo_adjustments_history WHERE photo_id = ?", self.first)
                self.assertEqual(rows[0][0], 0, "an adjustment was stored")
                shot(s, "02-histogram")

            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_first_day_first_view: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
