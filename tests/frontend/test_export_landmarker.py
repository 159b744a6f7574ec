#!/usr/bin/env python3
"""The export screen's automatic eye masking in the real window, with the
face models that ship with the program.

- A portrait (tests/fixtures/portrait.jpg) opened on the export screen: the
  page's face landmarker, made on a canvas of the page (this web view's
  OffscreenCanvas has no WebGL2), finds its face; the band is shown over the
  preview, blur turned on by "Automatique"; the exported JPEG differs from
  the same export without blur inside that band only. The landmarker's
  files are served from the embedded set (the model, both runtime builds as
  application/wasm); its library is a chunk of its own.
- A web view without WebGL2: the landmarker's creation fails and is logged,
  the back end's detector finds the band instead.
- The program without its models folder in a web view without WebGL2:
  nothing can detect, and the privacy bar says so."""
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import ProgramWithoutModels, Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
from test_export_screen import Export, jpgs  # noqa: E402

PORTRAIT = os.path.join(HERE, "..", "fixtures", "portrait.jpg")
PATIENT = ("Garnier", "Inès")
TITLE = "Bilan anonyme"
FAILED = "[faceLandmarker] détection échouée:"
FOUND = "[faceLandmarker] 1 visage(s), 1 bande(s)"
RELAYED = "[useExportEyeDetection] relais du détecteur du poste : 1 bande(s)"
UNAVAILABLE = "Détection automatique des yeux indisponible sur ce poste"

# A web view without WebGL2 (as on a machine whose GL cannot give one): set
# before the export screen first asks for the landmarker.
NO_WEBGL2 = """
for (const proto of [HTMLCanvasElement.prototype, typeof OffscreenCanvas !== 'undefined' && OffscreenCanvas.prototype]) {
  if (!proto) continue;
  const own = proto.getContext;
  proto.getContext = function (kind, ...rest) {
    return kind === 'webgl2' || kind === 'webgl' ? null : own.call(this, kind, ...rest);
  };
}"""


def shot(s, name):
    return fe.shot(s, name, "export-landmarker")


def image_size(path):
    out = subprocess.run(["identify", "-format", "%w %h", path], check=True, capture_output=True, text=True).stdout
    w, h = out.split()
    return int(w), int(h)


def difference(a, b, crop=None, blank=None):
    """Mean and largest absolute difference (0..255, over R, G, B) of two
    same-size images, within `crop` (w, h, x, y) or with `blank` painted
    black in both first."""
    def side(path):
        cmd = ["(", path]
        if crop:
            cmd += ["-crop", "{}x{}+{}+{}".format(*crop), "+repage"]
        if blank:
            x0, y0, x1, y1 = blank
            cmd += ["-fill", "black", "-draw", f"rectangle {x0},{y0} {x1},{y1}"]
        return cmd + [")"]
    out = subprocess.run(["convert", *side(a), *side(b), "-compose", "difference", "-composite", "-colorspace", "sRGB",
                          "-format", "%[fx:mean*255] %[fx:maxima*255]", "info:"],
                         check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1])


class ExportLandmarker(sf.CatalogHome):
    """Mixin: a session holding the portrait, opened on the export screen the user's way."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = os.path.join(cls.home, "Appareil")
        os.makedirs(folder)
        cls.photo = os.path.join(folder, "portrait.jpg")
        shutil.copyfile(PORTRAIT, cls.photo)

    def fill(self, s):
        self.ids = self.create_session_with_photos(s, PATIENT, TITLE, [self.photo])

    def open_export(self, s, p, before=None):
        ed = se.Screen(s)
        self.open_patient_session(s, p, TITLE, photo=None)
        wait_until(lambda: len(ed.strip()) == 1, 60, 0.2, what="the photo in the strip")
        if before:
            s.script(before)
        ed.key("a", ctrl=True)
        ed.key("e", ctrl=True)
        ex = Export(s)
        wait_until(ex.shown, 60, 0.2, what="the export screen")
        return ex

    def bands(self, s):
        """The eye bands over the preview, as fractions of the overlay (the developed image)."""
        return s.script("""
            const o = document.querySelector('[data-testid=export-anon-overlay]');
            if (!o) return [];
            const r = o.getBoundingClientRect();
            return [...o.querySelectorAll('[data-zone=eye]')].map((z) => {
              const b = z.getBoundingClientRect();
              return {x: (b.left - r.left) / r.width, y: (b.top - r.top) / r.height,
                      w: b.width / r.width, h: b.height / r.height};
            });""")

    def wait_band(self, s):
        try:
            wait_until(lambda: len(self.bands(s)) == 1, 180, 0.3, what="the eye band over the preview")
        except TimeoutError:
            raise AssertionError("no band; the log reads:\n" + "\n".join(
                l for l in s.log_text().splitlines() if "faceLandmarker" in l or "EyeDetection" in l)) from None
        return self.bands(s)[0]

    def assert_logged(self, log, *texts):
        for text in texts:
            if text not in log:
                lines = [l for l in log.splitlines() if "face" in l.lower() or "EyeDetection" in l or "Modèle" in l]
                raise AssertionError(f"{text!r} is not in the log; its face detection lines:\n" + "\n".join(lines))

    def privacy_bar(self, s):
        return s.script("return document.querySelector('[data-testid=export-privacy]').innerText")


class PortraitOnTheExportScreen(ExportLandmarker, unittest.TestCase):
    HOME_PREFIX = "ostrel-landmarker-home-"

    def fetch(self, s, path):
        """GET `path` from inside the page: status, media type, size, and whether it compiles as WebAssembly."""
        return s.async_script("""
            const done = arguments[arguments.length - 1];
            fetch(arguments[0]).then(async (r) => {
              const bytes = await r.arrayBuffer();
              let compiled = null;
              try {
                const m = await WebAssembly.compile(bytes);
                compiled = WebAssembly.Module.imports(m).length > 0;
              } catch (e) {
                compiled = false;
              }
              done({status: r.status, type: r.headers.get('content-type'), size: bytes.byteLength, compiled});
            }, (e) => done({error: String(e)}));""", path)

    def test_the_page_finds_the_eyes_and_the_export_masks_that_band(self):
        out = os.path.join(self.home, "Sorties")
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            ex = self.open_export(s, p)

            with self.subTest("the page's landmarker finds the face; the band is shown, blurred"):
                band = self.wait_band(s)
                log = s.log_text()
                self.assert_logged(log, "[perf] faceLandmarker : création", FOUND)
                self.assertNotIn(FAILED, log)
                # The landmarker's band spans the face's width, from the brows to under the eyes
                # (the astronaut's eyes lie at about (0.39, 0.20) and (0.49, 0.20) of the portrait).
                for eye_x in (0.39, 0.49):
                    self.assertLess(band["x"], eye_x, band)
                    self.assertGreater(band["x"] + band["w"], eye_x, band)
                self.assertLess(band["y"], 0.19, band)
                self.assertGreater(band["y"] + band["h"], 0.21, band)
                self.assertLess(band["h"], 0.15, band)
                self.assertLess(band["w"], 0.4, band)
                # "Automatique" turned the blur on, and the screen no longer waits for detection.
                self.assertTrue(s.script("return [...document.querySelectorAll('.exp-privacy button')]"
                                         ".find(b => b.textContent.trim() === 'Masquer les yeux')"
                                         ".classList.contains('on')"))
                bar = self.privacy_bar(s)
                self.assertNotIn(UNAVAILABLE, bar)
                self.assertNotIn("Détection des yeux en cours", bar)
                self.assertNotIn("Aucun œil trouvé", bar)
                shot(s, "01-band")

            with self.subTest("the exported JPEG is masked inside the band only"):
                masked_dir, plain_dir = os.path.join(out, "masque"), os.path.join(out, "sans-flou")
                os.makedirs(masked_dir)
                os.makedirs(plain_dir)
                ex.choose_folder(masked_dir)
                ex.export()
                self.assertIn("Export terminé !", ex.wait_done())
                ex.close_progress()
                ex.click("Masquer les yeux")
                wait_until(lambda: not s.script("return !!document.querySelector('[data-zone=eye]')"), 30, 0.2,
                           what="the blur turned off")
                ex.choose_folder(plain_dir)
                ex.export()
                self.assertIn("Export terminé !", ex.wait_done())
                [masked], [plain] = jpgs(masked_dir), jpgs(plain_dir)
                w, h = image_size(plain)
                self.assertEqual(image_size(masked), (w, h))
                x0, y0 = band["x"] * w, band["y"] * h
                x1, y1 = x0 + band["w"] * w, y0 + band["h"] * h
                # Inside, away from the band's faded edges: pixelated.
                inner = (int(x1 - x0) // 2, int(y1 - y0) // 2, int(x0 + (x1 - x0) / 4), int(y0 + (y1 - y0) / 4))
                mean_in, _ = difference(masked, plain, crop=inner)
                self.assertGreater(mean_in, 6, (band, inner))
                # Outside the band and the JPEG blocks it touches (16 pixels), nothing moved.
                block = lambda v, up: int((v // 16 + (1 if up else 0)) * 16) + (16 if up else -16)
                around = (max(0, block(x0, False)), max(0, block(y0, False)), block(x1, True), block(y1, True))
                mean_out, max_out = difference(masked, plain, blank=around)
                self.assertLess(mean_out, 0.05, around)
                self.assertLessEqual(max_out, 3, around)
                ex.close_progress()

            with self.subTest("the landmarker's files come from the embedded set"):
                model = self.fetch(s, "/mediapipe/face_landmarker.task")
                self.assertEqual((model["status"], model["size"]), (200, 3758596), model)
                for build in ("vision_wasm_internal", "vision_wasm_nosimd_internal"):
                    wasm = self.fetch(s, f"/mediapipe/wasm/{build}.wasm")
                    self.assertEqual((wasm["status"], wasm["type"]), (200, "application/wasm"), wasm)
                    self.assertTrue(wasm["compiled"], wasm)
                    loader = self.fetch(s, f"/mediapipe/wasm/{build}.js")
                    self.assertEqual((loader["status"], loader["type"]), (200, "text/javascript"), loader)
                entry = s.script("return document.querySelector('script[type=module][src]').getAttribute('src')")
                main = s.async_script("const done = arguments[arguments.length - 1];"
                                      "fetch(arguments[0]).then(r => r.text()).then(done, e => done(String(e)))", entry)
                self.assertGreater(len(main), 10_000)
                self.assertNotIn("forVisionTasks", main)

            self.assert_clean_log(s.log_text())


class WithoutWebGL2(ExportLandmarker, unittest.TestCase):
    HOME_PREFIX = "ostrel-landmarker-nogl-"

    def test_the_back_end_finds_the_band_then_without_models_nothing_can(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_export(s, p, before=NO_WEBGL2)
            with self.subTest("the landmarker cannot be made: logged, and the back end's detector answers"):
                band = self.wait_band(s)
                log = s.log_text()
                self.assert_logged(log, FAILED, RELAYED)
                # The back end's band: the face's width, 18 % to 56 % of its height.
                self.assertAlmostEqual(band["x"], 134.9 / 384, delta=0.02)
                self.assertAlmostEqual(band["y"], 61.2 / 384, delta=0.02)
                self.assertAlmostEqual(band["h"], 31.8 / 384, delta=0.02)
                self.assertNotIn(UNAVAILABLE, self.privacy_bar(s))
                shot(s, "02-back-end-band")
            self.assert_clean_log(s.log_text())

        with ProgramWithoutModels(fe.BINARY) as bare, Session(bare.binary, home=self.home) as s:
            p = fe.Page(s)
            with self.subTest("no face model and no landmarker: the privacy bar says it"):
                p.wait_text(PATIENT[0], timeout=60)
                self.open_export(s, p, before=NO_WEBGL2)
                ex = Export(s)
                try:
                    p.wait_text(UNAVAILABLE, 120)
                except AssertionError:
                    raise AssertionError(f"the privacy bar reads {self.privacy_bar(s)!r}") from None
                self.assert_logged(s.log_text(), "Modèle de détection faciale non trouvé",
                                   "aucun modèle de visage sur ce poste")
                self.assertEqual(self.bands(s), [])
                ex.click("Masquer les yeux")
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=export-privacy-warn]')"),
                           60, 0.3, what="the privacy bar's warning")
                warn = s.script("return document.querySelector('[data-testid=export-privacy-warn]').textContent")
                self.assertTrue(warn.startswith("Détection des yeux indisponible sur 1 photo à flouter"), warn)
                shot(s, "03-no-model")
            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    fe.main()
