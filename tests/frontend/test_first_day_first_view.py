#!/usr/bin/env python3
"""A photo's first view, in the real window.

- The library opened from the home page, with busy processes on every
  processor: in every frame on the screen each thumbnail frame in sight shows
  its picture or the grey placeholder, never its black background (frames
  read straight from the X server's framebuffer, matched with the layout the
  page numbered them from).
- The session screen opened on an unedited photo: the histogram of the photo
  as first drawn is there without any adjustment.
- The session opened again on a loaded machine: the strip's thumbnails, the
  same way, in every frame."""
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "lib"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
import busy  # noqa: E402  (bench/lib: processes spinning at full load)

PATIENT = ("Martin", "Sophie")
TITLE = "Bilan initial"
W, H = 3000, 2000
TILES = 24

# Long tasks on the page's thread (120 ms of every 150 ms), as a page gets on a
# machine that other work loads.
BUSY_ON = ("window.__busy = setInterval(() => { const t = performance.now();"
           " while (performance.now() - t < 120) {} }, 150);")
BUSY_OFF = "clearInterval(window.__busy);"

# Installed before the library opens: on every animation frame the page notes
# the thumbnail frames in sight (.fs-thumb of the grid and of the strip); each
# new layout of them gets a number, shown from that frame on in a corner of
# the page (15 bits in the high bits of a small box's red, green and blue,
# beside a magenta box that says the number is there). A frame read from the
# screen is then matched with the layout the page painted it from.
SAMPLER = """
const f = window.__frames = {k: 0, states: []};
window.__framesStop = false;
const box = (left, colour) => {
  const d = document.createElement('div');
  d.className = 'frames-sampler';
  d.style.cssText = `position:fixed;left:${left}px;bottom:0;width:6px;height:6px;z-index:2147483647;`
    + `pointer-events:none;background:${colour}`;
  document.body.appendChild(d);
  return d;
};
box(6, 'rgb(255, 0, 255)');
const number = box(0, 'rgb(0, 0, 0)');
let last = null;
const tick = () => {
  const tiles = [...document.querySelectorAll('.fs-thumb')].map((el) => {
    const r = el.getBoundingClientRect();
    return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
  }).filter(([x, y, w, h]) => w > 0 && h > 0 && x >= 0 && y >= 0 && x + w <= innerWidth && y + h <= innerHeight - 8);
  const key = JSON.stringify(tiles);
  if (key !== last) {
    last = key;
    f.states.push(tiles);
    const k = f.k = f.states.length;
    number.style.background = `rgb(${(k & 31) * 8}, ${((k >> 5) & 31) * 8}, ${((k >> 10) & 31) * 8})`;
  }
  if (window.__framesStop) document.querySelectorAll('.frames-sampler').forEach((d) => d.remove());
  else requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""
STEP = 8          # the screen is read every 8th pixel of every 8th row
DARK = 20         # mean luma under which a thumbnail frame shows nothing (its background is #070707)


class Frames:
    """Screen frames read from the X server's framebuffer while the page numbers its frames."""

    def __init__(self, s):
        self.s, self.fb = s, s.framebuffer()
        self.height = self.fb.size[1]
        self.samples, self.stop = [], threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def number(self):
        """The number of the frame on screen, or None when the page's boxes are not (all) there."""
        y = self.height - 3
        if max(abs(a - b) for a, b in zip(self.fb.pixel(9, y), (255, 0, 255))) > 3:
            return None
        r, g, b = self.fb.pixel(3, y)
        return round(r / 8) | round(g / 8) << 5 | round(b / 8) << 10

    def run(self):
        while not self.stop.is_set():
            k = self.number()
            if k:
                lumas = self.fb.lumas(STEP)
                # Kept when not torn between two layouts, and not the same as the frame read before.
                if self.number() == k and (not self.samples or self.samples[-1] != (k, lumas)):
                    self.samples.append((k, lumas))
            time.sleep(0.01)

    def __enter__(self):
        self.s.script(SAMPLER)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(5)
        self.s.script("window.__framesStop = true")
        self.fb.close()

    def dark_tiles(self):
        """(screen frames read with thumbnails in sight, [(layout number, tile rectangle, mean luma)] of the
        thumbnail frames whose middle was dark on the screen)."""
        states = self.s.script("return window.__frames.states")
        width = (self.fb.size[0] + STEP - 1) // STEP
        dark, read = [], 0
        for k, lumas in self.samples:
            if k > len(states) or not states[k - 1]:
                continue
            read += 1
            for x, y, w, h in states[k - 1]:
                # The middle of the frame: inside the picture of a letterboxed 3:2 photo.
                xs = range((x + w * 3 // 10) // STEP + 1, (x + w * 7 // 10) // STEP)
                ys = range((y + h * 3 // 10) // STEP + 1, (y + h * 7 // 10) // STEP)
                points = [lumas[j * width + i] for j in ys for i in xs]
                mean = sum(points) / len(points) if points else 255
                if mean < DARK:
                    dark.append((k, (x, y, w, h), round(mean, 1)))
        return read, dark


def shot(s, name):
    return fe.shot(s, name, "first-day-first-view")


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

    def in_sight_loaded(self, s, css):
        """Whether every thumbnail frame of `css` in sight holds its loaded image."""
        return s.script("return [...document.querySelectorAll(arguments[0])].filter(e => {"
                        " const r = e.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight; })"
                        ".every(e => [...e.querySelectorAll('img')].some(i => i.complete && i.naturalWidth > 0))"
                        " && !document.querySelector(arguments[0] + ' [data-testid=thumb-placeholder]')", css)

    def assert_never_dark(self, frames):
        read, dark = frames.dark_tiles()
        print(f"screen frames read: {read}, black thumbnail frames: {len(dark)} {dark[:6]}", flush=True)
        self.assertGreater(read, 0, "frames read from the screen with thumbnails in sight")
        self.assertEqual(dark[:12], [], f"{len(dark)} black thumbnail frame(s) in {read} frames read "
                                        "(neither the placeholder nor the picture on the screen)")

    def tiles_while_loaded(self, s, open_screen, tiles, count, name):
        """Opens a screen of tiles while every processor is busy, and checks
        that each frame until its thumbnails in sight are shown has the
        placeholder or the picture where a tile is."""
        with busy.Busy(os.cpu_count() or 4), Frames(s) as frames:
            open_screen()
            wait_until(lambda: s.script(f"return document.querySelectorAll('{tiles}').length") >= count,
                       30, 0.1, what=f"{count} tiles {tiles!r}")
            wait_until(lambda: self.in_sight_loaded(s, tiles), 60, 0.1, what=f"the thumbnails {tiles!r} in sight shown")
            time.sleep(1)
        shot(s, name)
        self.assert_never_dark(frames)

    def test_first_view(self):
        with Session(fe.BINARY, home=self.home, framebuffer=True) as s:
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)

            with self.subTest("library tiles on a loaded machine: the placeholder or the picture in every frame"):
                self.tiles_while_loaded(s, lambda: p.click_button("Ouvrir la bibliothèque"), ".lib-tile .fs-thumb", 12,
                                        "01-library")
                # Back to the home page, where the patient's row is.
                fe.FirstRunAndDeepLink.click_css(s, "button[aria-label='Retour à la liste des séances']")
                wait_until(lambda: s.script(f"return !!document.querySelector(\".patient-row[data-patient-id='{self.patient}']\")"),
                           20, 0.2, what="the home page's patient row")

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

            with self.subTest("the strip's tiles on a loaded machine: the placeholder or the picture in every frame"):
                # Back to the patient's page, and the session opened again.
                fe.FirstRunAndDeepLink.click_css(s, "button[aria-label='Retour à la liste des séances']")
                p.wait_text(TITLE)
                self.tiles_while_loaded(s, lambda: se.open_session(s, p, TITLE), ".se-strip .fs-thumb", 8, "03-strip")

            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_first_day_first_view: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
