#!/usr/bin/env python3
"""The export screen's eye detection in the real window: with "Masquer les
yeux" on, the page loads the face landmarker's WebAssembly runtime from the
embedded files, fails to create it (no model ships), logs the failure, and
the back end's detector answers instead, its answer reaching the privacy
bar. The runtime is served as application/wasm and compiles in the page;
the landmarker's library is a chunk of its own, outside the entry module."""
import os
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
from test_export_screen import Export  # noqa: E402

PATIENT = ("Garnier", "Inès")
TITLE = "Bilan anonyme"
FAILED = "[faceLandmarker] détection échouée:"


class LandmarkerInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-landmarker-home-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = os.path.join(cls.home, "Appareil")
        os.makedirs(folder)
        cls.photo = os.path.join(folder, "portrait.jpg")
        subprocess.run(["convert", "-size", "800x600", "gradient:#e0c0a0-#604030", "-quality", "92", cls.photo],
                       check=True)

    def fill(self, s):
        self.ids = self.create_session_with_photos(s, PATIENT, TITLE, [self.photo])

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

    def test_landmarker_then_back_end(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            ex = Export(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, TITLE, photo=None)
            wait_until(lambda: len(ed.strip()) == 1, 60, 0.2, what="the photo in the strip")
            ed.key("a", ctrl=True)
            ed.key("e", ctrl=True)
            wait_until(ex.shown, 60, 0.2, what="the export screen")
            self.assertNotIn(FAILED, s.log_text())

            with self.subTest("the landmarker is tried first, then the back end answers"):
                ex.click("Masquer les yeux")
                wait_until(lambda: FAILED in s.log_text(), 90, 0.3, what="the landmarker's failure logged")
                line = next(l for l in s.log_text().splitlines() if FAILED in l)
                # The runtime itself loaded and ran: what failed, inside it, is opening the model
                # (its path is answered with the index page).
                self.assertNotIn("runtime introuvable", line)
                self.assertIn("Unable to open zip archive", line)
                self.assertTrue(s.script("return !!document.querySelector("
                                         "'script[src$=\"/mediapipe/wasm/vision_wasm_internal.js\"]')"))
                # The back end has no face model either (it answers aiAvailable false): the bar says that
                # detection is not available here, not that no eye was found.
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=export-privacy-warn]')"),
                           90, 0.3, what="the privacy bar's warning")
                warn = s.script("return document.querySelector('[data-testid=export-privacy-warn]').textContent")
                self.assertTrue(warn.startswith("Détection des yeux indisponible sur 1 photo à flouter"), warn)
                self.assertIn("Détection automatique des yeux indisponible sur ce poste",
                              s.script("return document.querySelector('[data-testid=export-privacy]').innerText"))
                fe.shot(s, "landmarker-privacy-bar", "export")

            with self.subTest("the runtime is served as WebAssembly and compiles in the page"):
                wasm = self.fetch(s, "/mediapipe/wasm/vision_wasm_internal.wasm")
                self.assertEqual(wasm["status"], 200, wasm)
                self.assertEqual(wasm["type"], "application/wasm", wasm)
                self.assertGreater(wasm["size"], 1_000_000, wasm)
                self.assertTrue(wasm["compiled"], wasm)
                loader = self.fetch(s, "/mediapipe/wasm/vision_wasm_internal.js")
                self.assertEqual((loader["status"], loader["type"]), (200, "text/javascript"), loader)
                self.assertFalse(loader["compiled"])
                # Every web view the shell runs on takes the SIMD build, the only one embedded.
                self.assertTrue(s.script(
                    "return WebAssembly.validate(new Uint8Array([0,97,115,109,1,0,0,0,1,5,1,96,0,1,123,3,2,1,0,"
                    "10,10,1,8,0,65,0,253,15,253,98,11]))"))

            with self.subTest("the landmarker's library is not in the entry module"):
                entry = s.script("return document.querySelector('script[type=module][src]').getAttribute('src')")
                main = s.async_script("const done = arguments[arguments.length - 1];"
                                      "fetch(arguments[0]).then(r => r.text()).then(done, e => done(String(e)))", entry)
                self.assertGreater(len(main), 10_000)
                self.assertNotIn("forVisionTasks", main)

            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    fe.main()
