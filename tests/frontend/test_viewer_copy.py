#!/usr/bin/env python3
"""The developed copy of a photo from the viewer's menu, in the real window
at a laptop's width: "Copier" › "Image traitée" clicked with the mouse on a
photo with four develop settings.

The lasting toast "Copie de l'image traitée…" must stay until the copy
ends, however long that takes. To make the copy outlast the session
editor's 5-second cap of ordinary toasts whatever the machine, the program
is paused (SIGSTOP) for 6.5 s once the toast shows, as a machine stalled by
other work would; the page runs on meanwhile in its own process. Then
"Image copiée" names the file, and the clipboard (read with xclip) holds
the developed image as PNG and TIFF and the URI of the full-size JPEG file
the copy wrote."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
import copy_watch  # noqa: E402
import pointer  # noqa: E402

PATIENT = ("Roussel", "Anaïs")
TITLE = "Contrôle de teinte"
W, H = 3000, 2000
EDITS = (("exposure", 0.4), ("contrast", 20), ("clarity", 30), ("saturation", 15))
PAUSE = 6.5  # seconds: longer than the editor's cap of ordinary toasts (5 s)
LASTING = "Copie de l'image traitée…"


def image_info(path):
    """"FORMAT width height" and the centre pixel (r, g, b) of an image file."""
    info = subprocess.run(["identify", "-format", "%m %w %h", path], check=True, capture_output=True,
                          text=True).stdout
    raw = subprocess.run(["convert", path, "-gravity", "center", "-crop", "1x1+0+0", "-depth", "8", "rgb:-"],
                         check=True, capture_output=True).stdout
    return info, tuple(raw[:3])


class ViewerCopyInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-viewer-copy-home-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = sf.make_gradient_photos(os.path.join(cls.home, "Appareil"),
                                            [("c1.jpg", "#c08050", "2024:06:11 10:15:00")], W, H, dark="#305070")

    def fill(self, s):
        self.photo = self.create_session_with_photos(s, PATIENT, TITLE, self.files)["c1.jpg"]
        for path, value in EDITS:
            s.ok("photo_add_edit", {"photoId": self.photo, "editType": "adjustment", "parameterPath": path,
                                    "parameterValue": json.dumps(value)})

    def test_processed_copy_from_the_viewer(self):
        with Session(fe.BINARY, home=self.home, screen=(1280, 800)) as s:  # a laptop's screen: the window fills it
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, TITLE, self.photo)
            self.assertEqual(s.script("return window.innerWidth"), 1280)

            pointer.open_menu_at(s, "[data-testid=viewer]")
            pointer.hover(s, ".vw-menu [role=menuitem]", "Copier")
            copy_watch.watch(s, LASTING)
            pointer.click(s, ".vw-submenu [role=menuitem]", "Image traitée")
            before = wait_until(lambda: s.script("const w = window.__copyWatch; return w.shown !== null ? w : null"),
                                10, 0.02, what="the lasting toast")
            self.assertIsNone(before["done"], "the copy ended before the program could be paused")
            fe.shot(s, "01-copying", "viewer-copy")

            pid = s.app_pid()
            os.kill(pid, signal.SIGSTOP)
            try:
                time.sleep(PAUSE)
            finally:
                os.kill(pid, signal.SIGCONT)
            t = copy_watch.timeline(s, timeout=180)

            self.assertIn("Image copiée", t["text"], t)
            self.assertIn("c1_traitee.jpg — collez-la avec Ctrl+V.", t["text"], t)
            self.assertLess(t["shown"], 2000, t)
            self.assertGreater(t["done"], PAUSE * 1000, t)
            # Shown from the click to the end: gone with the copy's answer, not before.
            self.assertIsNotNone(t["gone"], t)
            self.assertGreaterEqual(t["gone"], t["done"] - 50, t)
            titles = [x.split("\n")[0] for x in t["toasts"]]  # a toast shown before the click may lead
            self.assertEqual(titles[titles.index(LASTING):], [LASTING, "Image copiée"], t)
            fe.shot(s, "02-copied", "viewer-copy")

            env = dict(os.environ, DISPLAY=s.xvfb.display)

            def xclip(target):
                return subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"], env=env, check=True,
                                      capture_output=True, timeout=30).stdout

            targets = xclip("TARGETS").decode().split()
            for target in ("image/png", "image/tiff", "text/uri-list", "x-special/gnome-copied-files"):
                self.assertIn(target, targets)
            jpeg = os.path.join(self.home, ".cache", "io.ostrel.desktop", "clipboard", "c1_traitee.jpg")
            self.assertEqual(xclip("text/uri-list").decode(), "file://" + urllib.parse.quote(jpeg) + "\r\n")
            jpeg_info, jpeg_centre = image_info(jpeg)
            self.assertEqual(jpeg_info, f"JPEG {W} {H}")
            original_centre = image_info(self.files[0])[1]
            for target, ext, name in (("image/png", "png", "PNG"), ("image/tiff", "tif", "TIFF")):
                pasted = os.path.join(self.home, f"pasted.{ext}")
                with open(pasted, "wb") as f:
                    f.write(xclip(target))
                info, centre = image_info(pasted)
                self.assertEqual(info, f"{name} {W} {H}")
                # The developed image: the JPEG file's pixels, brighter than the camera's (exposure +0.4).
                self.assertTrue(all(abs(a - b) <= 6 for a, b in zip(centre, jpeg_centre)), (centre, jpeg_centre))
                self.assertGreater(sum(centre), sum(original_centre) + 30, (centre, original_centre))

            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "exiftool", "xclip", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_viewer_copy: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
