#!/usr/bin/env python3
"""The export screen in the real window, reached the user's way (Ctrl+A then
Ctrl+E in the session screen), with its outcomes read on disk: three photos
written with a size limit, a naming template, a watermark and the patient's
name (names, decoded size, quality, EXIF kept without GPS); the same again
with "Ajouter un suffixe" and "Ignorer"; original copies into one folder
named ".." (kept inside the chosen folder) with a missing original reported;
an unwritable folder reported; a photo's kept red stroke written where the
viewer shows it through its crop and quarter turn with "Dessins" on, and
absent with it off, the preview drawn by the engine's "export-preview" pane;
a photo asked to be blurred without any zone
is not written silently, and a drawn blur zone is applied; the settings are
found after a restart (store file and the catalog's shared settings); the
copy shortcut puts the photo on the X clipboard (read back with xclip), and
its dialog takes its key while the screen renders between the key's
listeners; the preview zooms, pans under a drag, comes back with "Ajuster"
and labels its zoom in pixels of the original."""
import glob
import json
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

PATIENT = ("Lefèvre", "Manon")
TITLE = "Bilan export"
W, H = 1600, 1200
NAMES = ["e1.jpg", "e2.jpg", "e3.jpg"]


def shot(s, name):
    return fe.shot(s, name, "export")


def make_photos(folder):
    """Checkerboards (a blur shows as flat squares) with a shooting time and a GPS position."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i, name in enumerate(NAMES):
        path = os.path.join(folder, name)
        subprocess.run(["convert", "-size", "400x300", "pattern:checkerboard", "-scale", "400%",
                        "-fill", ["#c03030", "#30a030", "#3050c0"][i], "-tint", "60", "-quality", "95", path], check=True)
        subprocess.run(["exiftool", "-q", "-overwrite_original", f"-DateTimeOriginal=2024:05:0{i + 1} 10:00:00",
                        "-GPSLatitude=48.85", "-GPSLatitudeRef=N", "-GPSLongitude=2.35", "-GPSLongitudeRef=E", path],
                       check=True)
        paths.append(path)
    return paths


def identify(path, fmt="%w %h %Q"):
    return subprocess.run(["identify", "-format", fmt, path], check=True, capture_output=True, text=True).stdout


def exif(path):
    out = subprocess.run(["exiftool", "-j", "-DateTimeOriginal", "-GPSLatitude", "-GPSPosition", path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)[0]


def region_stddev(path, x, y, w, h):
    """Standard deviation (0..1) of the grey levels of a region given in fractions of the image."""
    geo = f"%[fx:int({w}*w)]x%[fx:int({h}*h)]+%[fx:int({x}*w)]+%[fx:int({y}*h)]"
    crop = subprocess.run(["convert", path, "-format", geo, "info:"], check=True, capture_output=True, text=True).stdout
    out = subprocess.run(["convert", path, "-crop", crop, "+repage", "-colorspace", "Gray", "-format",
                          "%[fx:standard_deviation]", "info:"], check=True, capture_output=True, text=True).stdout
    return float(out)


def region_diff(a, b, x, y, w, h):
    """Mean absolute difference (0..1) of two same-sized images over a region given in fractions."""
    geo = f"%[fx:int({w}*w)]x%[fx:int({h}*h)]+%[fx:int({x}*w)]+%[fx:int({y}*h)]"
    crop = subprocess.run(["convert", a, "-format", geo, "info:"], check=True, capture_output=True, text=True).stdout
    out = subprocess.run(["convert", a, b, "-compose", "difference", "-composite", "-crop", crop, "+repage",
                          "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"],
                         check=True, capture_output=True, text=True).stdout
    return float(out)


def mean_rgb(path, fx, fy, side=0.01):
    """Mean colour (0..255 each) of a small square centred at a point given in fractions of the image."""
    geo = (f"%[fx:max(1,int({side}*w))]x%[fx:max(1,int({side}*w))]"
           f"+%[fx:int({fx}*w-{side}*w/2)]+%[fx:int({fy}*h-{side}*w/2)]")
    crop = subprocess.run(["convert", path, "-format", geo, "info:"], check=True, capture_output=True, text=True).stdout
    out = subprocess.run(["convert", path, "-crop", crop, "+repage", "-resize", "1x1!", "-format",
                          "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]", "info:"],
                         check=True, capture_output=True, text=True).stdout
    return tuple(int(v) for v in out.split())


def is_red(rgb):
    r, g, b = rgb
    return r > 170 and g < 90 and b < 90


def jpgs(folder):
    return sorted(glob.glob(os.path.join(folder, "**", "*.jpg"), recursive=True))


class Export:
    """The export screen through its DOM contract."""

    def __init__(self, s):
        self.s = s
        self.p = fe.Page(s)

    def shown(self):
        return self.s.script("return !!document.querySelector('[data-testid=export-page]')")

    def click(self, text, within="[data-testid=export-page]", exact=True):
        ok = wait_until(lambda: self.s.script(
            "const r = document.querySelector(arguments[1]) || document;"
            "const b = [...r.querySelectorAll('button, [role=button]')].find(b => arguments[2]"
            " ? b.textContent.trim() === arguments[0] : b.textContent.includes(arguments[0]));"
            "if (!b || b.disabled) return false; b.click(); return true", text, within, exact),
            60, 0.2, what=f"button {text!r}")
        return ok

    def show(self, photo_id):
        """Shows a photo of the list in the preview (a click on its row), once its row is the selected one."""
        self.s.script("document.querySelector(`[data-testid=export-list] [data-photo-id='${arguments[0]}']`).click()",
                      photo_id)
        wait_until(lambda: self.s.script("return document.querySelector('[data-testid=export-list] li.selected')"
                                         "?.dataset.photoId") == photo_id, 30, 0.1, what="the photo's row selected")

    def section(self, title):
        """Opens a closed section of the tools panel."""
        self.s.script("const s = document.querySelector(`[data-section='${arguments[0]}']`);"
                      "if (!s.classList.contains('open')) s.querySelector('.exp-section-head').click()", title)

    def check(self, label, on=True):
        """Sets a labelled checkbox of the screen."""
        self.s.script("const l = [...document.querySelectorAll('[data-testid=export-page] label')]"
                      ".find(l => l.textContent.trim() === arguments[0]);"
                      "const i = l.querySelector('input[type=checkbox]');"
                      "if (i.checked !== arguments[1]) i.click()", label, on)

    def set_input(self, css, value):
        """Types into a React-controlled field and leaves it (input, change, then focusout)."""
        self.s.set_value(css, value, then=("change", "focusout"))

    def export(self):
        wait_until(lambda: self.s.script("const b = document.querySelector('[data-testid=export-button]');"
                                         "if (!b || b.disabled) return false; b.click(); return true"),
                   60, 0.2, what="the export button")

    def wait_done(self, timeout=120):
        try:
            wait_until(lambda: self.s.script("const p = document.querySelector('[data-testid=export-progress]');"
                                             "return !!p && p.dataset.complete === '1'"), timeout, 0.3,
                       what="the export finished")
        except TimeoutError:
            raise AssertionError(f"the export never finished; the page reads:\n{self.p.text()[-2000:]}") from None
        return self.s.script("return document.querySelector('[data-testid=export-progress]').innerText")

    def close_progress(self):
        self.click("Fermer", within="[data-testid=export-progress]")

    def choose_folder(self, folder):
        self.s.ok("plugin:automation|push_dialog_answer", {"answer": folder})
        self.click("Parcourir")
        wait_until(lambda: self.s.script("return document.querySelector('[data-testid=export-folder]').value")
                   == folder, 60, 0.1, what="the folder stored")

    def dialog_button(self, text):
        self.click(text, within="[role=dialog], [role=alertdialog]")


class ExportScreenInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-export-home-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = make_photos(os.path.join(cls.home, "Appareil"))
        cls.out = os.path.join(cls.home, "Sorties")
        os.makedirs(cls.out)

    def fill(self, s):
        self.ids = self.create_session_with_photos(s, PATIENT, TITLE, self.files)
        self.first = self.ids["e1.jpg"]

    def open_export(self, s, p, ed, ex):
        self.open_patient_session(s, p, TITLE, photo=None)
        wait_until(lambda: len(ed.strip()) == 3, 60, 0.2, what="three photos in the strip")
        ed.key("a", ctrl=True)
        ed.key("e", ctrl=True)
        wait_until(ex.shown, 60, 0.2, what="the export screen")
        p.wait_text("Images (3)")
        # As a user does: the settings are changed once the photo is shown.
        wait_until(lambda: s.script("return document.querySelector('[data-testid=export-preview]')?.dataset.previewSource"
                                    " || ''"), 90, 0.2, what="the photo shown in the preview")

    def zoom_and_pan(self, s, ex):
        wait_until(lambda: s.script("return document.querySelector('[data-testid=export-preview]').dataset.previewSource")
                   == "pane", 90, 0.2, what="the engine's frame of the first photo")
        state = lambda: s.script("""
            const v = document.querySelector('[data-testid=export-preview]').getBoundingClientRect();
            const r = document.querySelector('[data-testid=export-preview-photo]').getBoundingClientRect();
            const c = document.querySelector('[data-testid=export-preview-canvas]');
            const l = document.querySelector('[data-testid=export-zoom]');
            return {x: r.left - v.left, y: r.top - v.top, w: r.width, h: r.height, dpr: window.devicePixelRatio,
                    drawn: c ? c.dataset.drawnAt : null, label: l.textContent, title: l.title};""")

        def percent(st):
            text = st["label"].replace("\u202f", " ").strip()
            self.assertRegex(text, r"^\d+ %$")
            return int(text.split()[0])

        wait_until(lambda: state()["label"].strip()[0].isdigit(), 60, 0.1, what="the zoom label")
        # The list gives the size the file will have.
        size_of = lambda pid: s.script("const r = document.querySelector(`[data-photo-id='${arguments[0]}']"
                                       " [data-testid=export-list-size]`); return r ? r.textContent : ''", pid)
        wait_until(lambda: size_of(self.first) == "1600 × 1200", 30, 0.1, what="the first photo's size in the list")
        # The lines around the picture settle first (the size in its bar, the eye detection's
        # notes): a line more or less changes the room the picture fits in.
        wait_until(lambda: not s.script("return !!document.querySelector('.exp-privacy-note')"), 60, 0.2,
                   what="the eye detection done")
        settled = []
        wait_until(lambda: settled.append(state()) or (len(settled) > 2 and settled[-1] == settled[-3]), 30, 0.25,
                   what="the picture's place settled")
        st0 = state()
        self.assertEqual(st0["title"], "100 % : un pixel de la photo pour un pixel de l'écran, comme dans la visionneuse")
        # One photo pixel of the 1600-pixel-wide original per screen pixel is 100 %.
        expected = st0["w"] * st0["dpr"] / W * 100
        self.assertLess(abs(percent(st0) - expected), 1.5, (st0, expected))
        self.assertTrue(5 < percent(st0) < 100, st0)
        for _ in range(3):
            ex.click("Zoom +", within=".exp-viewer-bar")
        try:
            wait_until(lambda: abs(state()["w"] - st0["w"] * 1.25 ** 3) < 1, 20, 0.1, what="the picture enlarged")
        except TimeoutError as e:
            raise AssertionError(f"{e}: {st0} then {state()}") from e
        st1 = state()
        self.assertLess(abs(percent(st1) - expected * 1.25 ** 3), 1.5, st1)
        # Still centred: the same middle.
        self.assertLess(abs((st1["x"] + st1["w"] / 2) - (st0["x"] + st0["w"] / 2)), 1, (st0, st1))
        for kind, dx, dy in (("pointerdown", 0, 0), ("pointermove", -30, -20), ("pointermove", -60, -40),
                             ("pointerup", -60, -40)):
            s.script("""
                const o = document.querySelector('[data-testid=export-preview-photo]');
                const r = o.getBoundingClientRect();
                if (!window.__panFrom) window.__panFrom = [r.left + r.width / 2, r.top + r.height / 2];
                const [x, y] = window.__panFrom;
                o.dispatchEvent(new PointerEvent(arguments[0], {clientX: x + arguments[1], clientY: y + arguments[2],
                    bubbles: true, pointerId: 1, isPrimary: true, button: 0}));
                if (arguments[0] === 'pointerup') delete window.__panFrom;""", kind, dx, dy)
        wait_until(lambda: abs(state()["x"] - (st1["x"] - 60)) < 1 and abs(state()["y"] - (st1["y"] - 40)) < 1,
                   20, 0.1, what="the picture moved with the pointer")
        # The engine's frame is drawn where the picture now is.
        wait_until(lambda: state()["drawn"] == f"{round(state()['x'])},{round(state()['y'])},"
                   f"{round(state()['w'])},{round(state()['h'])}", 20, 0.1, what="the frame drawn at the new place")
        shot(s, "00-zoom-pan")
        ex.click("Ajuster", within=".exp-viewer-bar")
        wait_until(lambda: abs(state()["w"] - st0["w"]) < 1 and abs(state()["x"] - st0["x"]) < 1
                   and abs(state()["y"] - st0["y"]) < 1, 20, 0.1, what="the whole picture back, centred")
        self.assertEqual(percent(state()), percent(st0))
        # At zoom 1 a drag moves nothing.
        for kind, dx in (("pointerdown", 0), ("pointermove", 80), ("pointerup", 80)):
            s.script("""
                const o = document.querySelector('[data-testid=export-preview-photo]');
                const r = o.getBoundingClientRect();
                o.dispatchEvent(new PointerEvent(arguments[0], {clientX: 300 + arguments[1], clientY: 300,
                    bubbles: true, pointerId: 1, isPrimary: true, button: 0}));""", kind, dx)
        self.assertLess(abs(state()["x"] - st0["x"]), 1)

    def test_export_screen(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            ex = Export(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_export(s, p, ed, ex)
            first_out = os.path.join(self.out, "web")
            os.makedirs(first_out)

            with self.subTest("zoom, a drag pans the picture, 'Ajuster' brings it back; the label in real pixels"):
                self.zoom_and_pan(s, ex)

            with self.subTest("three photos with a size limit, a naming template, a watermark and the name"):
                ex.click("Limiter à")
                wait_until(lambda: s.script("return !!document.querySelector('[aria-label=\"Taille limite\"]')"),
                           60, 0.1, what="the size field")
                ex.set_input("[aria-label='Taille limite']", "800")
                wait_until(lambda: '"scaleValue":800' in (s.script(
                    "return localStorage.getItem('ostrel.export.fileSettings')") or ""), 60, 0.1, what="the size stored")
                wait_until(lambda: "px, côté le plus long" in p.text(), 60, 0.1, what="the size unit")
                ex.click("Standard", within="[data-section='Fichier']")
                ex.section("Nommage")
                ex.click("+ Patient")
                ex.section("Filigrane")
                ex.check("Activer le filigrane")
                ex.set_input("[aria-label='Texte du filigrane']", "OSTREL TEST")
                ex.section("Noms sur les images")
                ex.check("Nom du patient")
                ex.choose_folder(first_out)
                try:
                    p.wait_text("Filigrane activé")
                except AssertionError:
                    raise AssertionError("the watermark switch reads " + repr(s.script(
                        "const l = [...document.querySelectorAll('[data-testid=export-page] label')]"
                        ".find(l => l.textContent.trim() === 'Activer le filigrane');"
                        "return l ? l.querySelector('input').checked : 'absent'")) + "\n"
                        + "\n".join(l for l in s.log_text().splitlines() if "Export" in l)[-4000:]) from None
                wait_until(lambda: s.script("return !!document.querySelector('.exp-name-slot')"
                                            " && !!document.querySelector('[data-testid=export-watermark]')"),
                           60, 0.2, what="the name and the watermark on the preview")
                # The name the file gets: first name, then last name.
                wait_until(lambda: s.script("return document.querySelector('.exp-name-slot').textContent")
                           == "Manon Lefèvre", 60, 0.2, what="the patient's name on the preview as written")
                # The example line, once the patient's record is read.
                example = lambda: s.script("return document.querySelector('[data-testid=export-example]').innerText")
                try:
                    wait_until(lambda: "/Manon Lefèvre/" in example(), 60, 0.2, what="the example path")
                except TimeoutError:
                    raise AssertionError(f"the example reads {example()!r}") from None
                # As this system writes paths.
                self.assertTrue(example().endswith("/e1_Lefèvre_Manon.jpg"), example())
                self.assertNotIn("\\", example())
                shot(s, "01-settings")
                ex.export()
                text = ex.wait_done()
                self.assertIn("Export terminé !", text)
                self.assertIn("3 images exportées", text)
                files = jpgs(first_out)
                self.assertEqual([os.path.basename(f) for f in files],
                                 ["e1_Lefèvre_Manon.jpg", "e2_Lefèvre_Manon.jpg", "e3_Lefèvre_Manon.jpg"], files)
                for f in files:
                    self.assertIn("Manon", f)  # the patient's folder
                    w, h, q = identify(f).split()
                    self.assertEqual((int(w), int(h)), (800, 600), f)
                    self.assertEqual(int(q), 85, f)
                    meta = exif(f)
                    self.assertTrue(meta.get("DateTimeOriginal", "").startswith("2024:05:0"), meta)
                    self.assertNotIn("GPSLatitude", meta)
                    self.assertNotIn("GPSPosition", meta)
                self.marked = files[0]
                ex.close_progress()

            with self.subTest("suffix, then skip: the plain copy differs where the texts are"):
                ex.check("Activer le filigrane", False)
                ex.check("Nom du patient", False)
                wait_until(lambda: s.script("return !document.querySelector('.exp-name-slot')"
                                            " && !document.querySelector('[data-testid=export-watermark]')"),
                           60, 0.2, what="the preview without name nor watermark")
                ex.export()
                self.assertIn("Export terminé !", ex.wait_done())
                files = jpgs(first_out)
                self.assertEqual(len(files), 6, files)
                plain = [f for f in files if os.path.basename(f).startswith("e1_") and f != self.marked]
                self.assertEqual(len(plain), 1, files)
                # Watermark at the bottom right, name at the top left: there only do the two differ.
                for box in ((0.8, 0.92, 0.18, 0.06), (0.03, 0.03, 0.4, 0.1)):
                    self.assertGreater(region_diff(self.marked, plain[0], *box), 0.01, box)
                self.assertLess(region_diff(self.marked, plain[0], 0.3, 0.3, 0.4, 0.4), 0.004)
                ex.close_progress()
                ex.click("Ignorer")
                ex.export()
                ex.wait_done()
                self.assertEqual(len(jpgs(first_out)), 6)
                ex.close_progress()

            with self.subTest("original copies into one folder named '..', a missing original reported"):
                raw = os.path.join(self.catalog, self.query("SELECT raw_path FROM photos WHERE id = ?",
                                                            self.ids["e3.jpg"])[0][0])
                self.assertTrue(raw and os.path.exists(raw), raw)
                os.rename(raw, raw + ".gone")
                s.script("document.querySelector('.exp-more').open = true")
                ex.click("Fichier d'origine")
                ex.check("Tout dans le même dossier")
                p.wait_text("Indiquez le nom du dossier sous « Tout dans le même dossier ».")
                self.assertTrue(s.script("return document.querySelector('[data-testid=export-button]').disabled"))
                ex.set_input("#export-flat-name", "..")
                ex.export()
                text = ex.wait_done()
                os.rename(raw + ".gone", raw)
                self.assertIn("Export terminé avec 1 erreur", text)
                copies = sorted(os.listdir(os.path.join(first_out, "_")))
                self.assertEqual(len(copies), 2, copies)
                self.assertFalse(os.path.exists(os.path.join(self.out, "e1.jpg")))
                self.assertFalse([f for f in os.listdir(self.out) if f.endswith(".jpg")])
                ex.close_progress()

            with self.subTest("an unwritable folder is reported"):
                blocker = os.path.join(self.out, "fichier")
                with open(blocker, "w") as f:
                    f.write("x")
                ex.click("JPEG")
                ex.check("Tout dans le même dossier", False)
                ex.choose_folder(blocker)
                ex.export()
                text = ex.wait_done()
                self.assertIn("Export terminé avec 3 erreurs", text)
                self.assertEqual(os.path.getsize(blocker), 1)
                ex.close_progress()

            with self.subTest("a kept stroke is written where the viewer shows it, with 'Dessins' on only"):
                e2 = self.ids["e2.jpg"]
                pw, ph = self.query("SELECT width, height FROM photos WHERE id = ?", e2)[0]
                # Cropped to the middle 80 % of its width, then turned a quarter right.
                for edit_type, path, value in (
                        ("crop", "crop", {"x": 0.1 * pw, "y": 0, "width": 0.8 * pw, "height": ph, "rotationAngle": 0}),
                        ("orientation", "orientation", {"quarterTurns": 1}),
                        ("adjustment", "annotations", {"v": 1, "strokes": [
                            {"v": 2, "tool": "line", "color": "#ff0000", "width": 6, "lw": 0.02,
                             "points": [{"x": 0.2, "y": 0.25}, {"x": 0.8, "y": 0.25}]}]})):
                    s.ok("photo_add_edit", {"photoId": e2, "editType": edit_type, "parameterPath": path,
                                            "parameterValue": json.dumps(value)})
                ex.section("Dessins")
                ex.check("Afficher les dessins sur les images")
                ex.show(e2)
                # The engine's pane draws the developed photo; the stroke lies over it.
                try:
                    wait_until(lambda: s.script(
                        "const v = document.querySelector('[data-testid=export-preview]');"
                        "return !!v && v.dataset.previewSource === 'pane' && !!v.dataset.frameSeq"
                        " && !!document.querySelector('[data-testid=export-drawings]')"), 90, 0.2,
                        what="the pane's frame and the drawings on the preview")
                except TimeoutError:
                    raise AssertionError("the preview reads " + repr(s.script(
                        "const v = document.querySelector('[data-testid=export-preview]');"
                        "return v ? JSON.stringify(v.dataset) : document.body.innerText.slice(0, 2000)"))
                        + "\n" + "\n".join(l for l in s.log_text().splitlines() if "[JS]" in l and "rror" in l)[-3000:])
                # The preview's picture is laid out turned: taller than wide.
                box = s.script("const r = document.querySelector('[data-testid=export-preview-photo]')"
                               ".getBoundingClientRect(); return [r.width, r.height]")
                self.assertLess(box[0], box[1], box)
                # Its size after the crop, turned, in the list.
                wait_until(lambda: s.script("const r = document.querySelector(`[data-photo-id='${arguments[0]}']"
                                            " [data-testid=export-list-size]`); return r ? r.textContent : ''", e2)
                           == f"{ph} × {round(0.8 * pw)}", 30, 0.1, what="the cropped photo's size in the list")
                shot(s, "03-drawings")
                outputs = {}
                for on in (True, False):
                    folder = os.path.join(self.out, "dessins-" + ("on" if on else "off"))
                    os.makedirs(folder)
                    ex.check("Afficher les dessins sur les images", on)
                    ex.choose_folder(folder)
                    ex.export()
                    self.assertIn("Export terminé !", ex.wait_done())
                    ex.close_progress()
                    outputs[on] = [f for f in jpgs(folder) if os.path.basename(f).startswith("e2_")][0]
                for on, f in outputs.items():
                    w, h = (int(v) for v in identify(f, "%w %h").split())
                    self.assertLess(w, h, f)  # cropped and turned: taller than wide
                    # The line from 0.2 to 0.8 across at a quarter of the height, in the crop from
                    # 0.1 to 0.9, turned right: down the image at three quarters of its width.
                    for fy in (0.2, 0.5, 0.8):
                        self.assertEqual(is_red(mean_rgb(f, 0.75, fy)), on, (f, fy, mean_rgb(f, 0.75, fy)))
                    # Nowhere the unmapped stroke would have gone.
                    for fx, fy in ((0.5, 0.25), (0.25, 0.5), (0.75, 0.05), (0.75, 0.95)):
                        self.assertFalse(is_red(mean_rgb(f, fx, fy)), (f, fx, fy))
                ex.check("Afficher les dessins sur les images", False)
                ex.show(self.first)

            with self.subTest("board mode and full screen"):
                ex.click("Planche", within=".exp-toolbar")
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=export-board] [data-testid=board-view]')"
                                            " && !document.querySelector('[data-testid=export-preview]')"
                                            " && !document.querySelector(\"[data-section='Dessins']\")"),
                           60, 0.2, what="the board editor in place of the preview")
                ex.click("Standard", within=".exp-toolbar")
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=export-preview]')"), 60, 0.2,
                           what="the preview back")
                page = lambda: s.script("return document.querySelector('[data-testid=export-page]').dataset.fullscreen")
                # F in a field types; F elsewhere toggles; Escape leaves.
                s.script("const i = document.querySelector('[aria-label=\"Texte du filigrane\"]') ||"
                         " document.querySelector('#export-flat-name') || document.querySelector('input[type=number]');"
                         "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', bubbles: true}))")
                self.assertEqual(page(), "0")
                s.script("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', bubbles: true}))")
                wait_until(lambda: page() == "1", 20, 0.1, what="full screen")
                s.script("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
                wait_until(lambda: page() == "0", 20, 0.1, what="full screen left")
                s.script("document.querySelector('[data-testid=export-fullscreen]').click()")
                wait_until(lambda: page() == "1", 20, 0.1, what="full screen from its button")
                s.script("document.querySelector('[data-testid=export-fullscreen]').click()")
                wait_until(lambda: page() == "0", 20, 0.1, what="full screen left from its button")

            with self.subTest("a photo to blur without any zone asks first; a drawn zone is blurred"):
                blur_out = os.path.join(self.out, "flou")
                os.makedirs(blur_out)
                # The zone is drawn on the first photo, whatever an earlier subtest left on screen.
                ex.show(self.first)
                ex.choose_folder(blur_out)
                ex.click("Masquer les yeux")
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=export-privacy-warn]')"),
                           60, 0.3, what="the privacy bar's warning")
                wait_until(lambda: s.script("return document.querySelectorAll('[data-unblurred]').length") == 3,
                           60, 0.2, what="the three photos flagged")
                ex.export()
                p.wait_text("Exporter sans flou")
                p.wait_text("e1.jpg")
                ex.dialog_button("Annuler")
                self.assertEqual(jpgs(blur_out), [])
                ex.click("Masquer les yeux")
                ex.click("Flouter une zone")
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=export-anon-overlay]')"),
                           60, 0.2, what="the blur overlay")
                # One pointer event per script: each is its own task, as real input is.
                for kind, fx, fy in (("pointerdown", 0.25, 0.25), ("pointermove", 0.5, 0.5),
                                     ("pointermove", 0.75, 0.75), ("pointerup", 0.75, 0.75)):
                    s.script("""
                        const o = document.querySelector('[data-testid=export-anon-overlay]');
                        const r = o.getBoundingClientRect();
                        o.dispatchEvent(new PointerEvent(arguments[0], {clientX: r.left + arguments[1] * r.width,
                            clientY: r.top + arguments[2] * r.height, bubbles: true, pointerId: 1, isPrimary: true}));""",
                             kind, fx, fy)
                wait_until(lambda: s.script("return document.querySelectorAll('[data-zone=manual]').length") == 1,
                           60, 0.1, what="the drawn zone")
                shot(s, "02-zone")
                ex.export()
                text = ex.wait_done()
                self.assertIn("Export terminé !", text)
                blurred = [f for f in jpgs(blur_out) if os.path.basename(f).startswith("e1_")]
                self.assertEqual(len(blurred), 1, jpgs(blur_out))
                plain = [f for f in jpgs(first_out) if os.path.basename(f).startswith("e1_") and f != self.marked][0]
                inside = (0.35, 0.35, 0.3, 0.3)
                self.assertLess(region_stddev(blurred[0], *inside), 0.5 * region_stddev(plain, *inside))
                outside = (0.02, 0.8, 0.15, 0.15)
                self.assertAlmostEqual(region_stddev(blurred[0], *outside), region_stddev(plain, *outside), delta=0.05)
                ex.close_progress()

        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            ex = Export(s)
            with self.subTest("the settings are found after a restart"):
                p.wait_text(PATIENT[0], timeout=60)
                self.open_export(s, p, ed, ex)
                wait_until(lambda: s.script("return document.querySelector('[data-testid=export-folder]').value")
                           == blur_out, 60, 0.2, what="the folder kept")
                ex.section("Nommage")
                tags = s.script("return document.querySelector('[data-testid=export-naming-tags]').innerText")
                self.assertIn("Patient", tags)
                rows = dict(self.query("SELECT id, value FROM export_settings"))
                self.assertEqual(json.loads(rows["naming_template"]), "{{tag}}_{{patient_name}}")
                self.assertNotIn("folder", json.loads(rows["location"]))
                s.script("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Retour').click()")
                wait_until(lambda: not ex.shown(), 60, 0.1, what="back to the session")

            with self.subTest("the copy shortcut puts the photos on the clipboard"):
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=session-editor]')"),
                           60, 0.2, what="the session screen")
                env = dict(os.environ, DISPLAY=s.xvfb.display)

                def clip(target):
                    return subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"], env=env,
                                          capture_output=True, timeout=20).stdout

                # Three photos, as the camera's files: their addresses. The
                # screen is back from the export screen: its strip and its
                # current photo come first, as a user sees them before typing.
                wait_until(lambda: len(ed.strip()) == 3 and ed.current() is not None, 60, 0.1,
                           what="the session's three photos and its current one")
                ed.key("a", ctrl=True)
                wait_until(lambda: len(ed.items_with("fs-selected")) == 3, 20, 0.1, what="the three photos selected")
                ed.key("c", ctrl=True)
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=copy-dialog]')"),
                           60, 0.1, what="the copy dialog")
                p.wait_text("Copier 3 photos")
                p.watch_text("3 images copiées")
                s.script("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'o', bubbles: true}))")
                p.wait_seen("3 images copiées", timeout=60)
                uris = [u for u in clip("text/uri-list").decode().splitlines() if u.startswith("file://")]
                self.assertEqual(len(uris), 3, uris)
                self.assertEqual(s.script("return localStorage.getItem('ostrel.copyPhotos.lastMode')"), "original")
                # One photo, developed: the image itself; the dialog opens on the last mode chosen.
                ed.click_item(self.first)
                wait_until(lambda: ed.current() == self.first, 60, 0.1, what="one photo selected")
                ed.key("c", ctrl=True)
                p.wait_text("Copier la photo")
                self.assertEqual(s.script("return document.activeElement && document.activeElement.dataset.mode"),
                                 "original")
                p.watch_text("Image copiée")
                s.script("window.dispatchEvent(new KeyboardEvent('keydown', {key: '2', bubbles: true}))")
                p.wait_seen("Image copiée", timeout=60)
                self.assertIn(b"image/png", clip("TARGETS"))
                png = clip("image/png")
                kind = subprocess.run(["identify", "-format", "%m", "-"], input=png, capture_output=True,
                                      timeout=20).stdout.decode()
                self.assertEqual(kind, "PNG")
                self.assertEqual(s.script("return localStorage.getItem('ostrel.copyPhotos.lastMode')"), "processed")

            with self.subTest("a key of the copy dialog is taken while the screen renders between its listeners"):
                # A promise job waiting when the key comes (an answer of the
                # back end) runs once the first of the key's listeners
                # returns; here it clicks another photo of the strip, and the
                # screen renders again before the dialog's listener is called.
                other = [i for i in ed.strip() if i != self.first][0]
                wait_until(lambda: "Image copiée" not in p.text(), 60, 0.2, what="the last copy's toast gone")
                ed.key("c", ctrl=True)
                p.wait_text("Copier la photo")
                p.watch_text("Image copiée")
                s.script("""
                    Promise.resolve().then(() => document.querySelector(`.fs-item[data-photo-id='${arguments[0]}']`)
                      .dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, button: 0})));
                    window.dispatchEvent(new KeyboardEvent('keydown', {key: '1', bubbles: true}));""", other)
                p.wait_seen("Image copiée", timeout=60)
                self.assertFalse(s.script("return !!document.querySelector('[data-testid=copy-dialog]')"))
                self.assertEqual(s.script("return localStorage.getItem('ostrel.copyPhotos.lastMode')"), "original")
                wait_until(lambda: ed.current() == other, 60, 0.1, what="the other photo clicked")


if __name__ == "__main__":
    fe.main()
