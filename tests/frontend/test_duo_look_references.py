#!/usr/bin/env python3
"""The before/after duo, look matching and the reference gallery of the
session screen, in the real window against the loopback stand-in of the
central service.

Three photos are imported: a textured picture, the same picture with a blue
cast (so that the look of the first can be fitted onto it), and a third one.
- Before/after: two photos in the multi-view and the key B give the duo with
  its "Avant / Après" cards and filmstrip badges; a real pointer drag moves
  the curtain; the swap button swaps; a third photo turns the duo off.
- Look matching: the first photo is taken as look reference from the
  filmstrip's context menu, "Répliquer le rendu" on the second writes one
  "preset" history row {wb, tone} (read in catalog.db) and shows the summary.
- References: "Ajouter à mes références" marks the third photo, the key R
  opens the gallery, "Mes références" lists it, "Valider" pins it in the
  reference strip, and the removal unmarks it.

Each step runs as a sub-test; screenshots go to the artifacts folder."""
import json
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
from test_session_editor import Screen, parse_value, sign_in_and_fill  # noqa: E402
import session_fixture as sf  # noqa: E402
from viewer_actions import perform  # noqa: E402

PATIENT = ("Moreau", "Inès")
TITLE = "Contrôle rendu"
CAMERA = "EOS R6"
# (file name, shooting time)
PHOTOS = [
    ("ref.jpg", "2024:03:12 10:01:00"),
    ("bleue.jpg", "2024:03:12 10:02:00"),
    ("autre.jpg", "2024:03:12 10:03:00"),
]


def shot(s, name):
    return fe.shot(s, name, "duo")


def make_photos(folder):
    """A textured picture, the same one with a blue cast, and a third one,
    with their EXIF (camera model, settings, shooting time)."""
    os.makedirs(folder, exist_ok=True)
    ref, blue, other = (os.path.join(folder, name) for name, _ in PHOTOS)
    subprocess.run(["convert", "-size", "640x480", "-seed", "7", "plasma:#c08060-#406080",
                    "(", "-size", "640x480", "radial-gradient:#ffffff-#000000", ")",
                    "-compose", "multiply", "-composite", ref], check=True)
    subprocess.run(["convert", ref, "-channel", "B", "-evaluate", "multiply", "1.35", "-channel", "R",
                    "-evaluate", "multiply", "0.75", "+channel", blue], check=True)
    subprocess.run(["convert", "-size", "640x480", "gradient:#60a060-#181818", other], check=True)
    args = []
    for (name, when), path in zip(PHOTOS, (ref, blue, other)):
        args += ["-q", "-overwrite_original", f"-Model={CAMERA}", "-ISO=200", "-ExposureTime=1/125", "-FNumber=8",
                 "-FocalLength=100", f"-DateTimeOriginal={when}", path, "-execute"]
    argfile = os.path.join(folder, "exif.args")
    with open(argfile, "w", encoding="utf-8") as f:
        f.write("\n".join(args[:-1]) + "\n")
    subprocess.run(["exiftool", "-@", argfile], check=True)
    os.remove(argfile)
    return [ref, blue, other]


class DuoLookReferences(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-duo-home-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = make_photos(os.path.join(cls.home, "Appareil"))

    def fill(self, s):
        by_name = self.create_session_with_photos(s, PATIENT, TITLE, self.files)
        self.ref, self.blue, self.other = (by_name[name] for name, _ in PHOTOS)

    def photos(self, s):
        return {x["id"]: x for x in s.ok("photo_list_by_session", {"sessionId": self.session})}

    def history_rows(self, photo):
        """The photo's history rows as catalog.db holds them: (edit type, value)."""
        rows = self.query("SELECT edit_type, parameter_value FROM photo_adjustments_history WHERE photo_id = ? "
                          "ORDER BY sequence", photo)
        return [(t, parse_value(v)) for t, v in rows]

    # ---- page helpers ----
    def menu(self, s, photo, label):
        """Opens the filmstrip context menu of `photo` and clicks `label`."""
        s.script("const el = document.querySelector(`.fs-item[data-photo-id='${arguments[0]}']`);"
                 "el.scrollIntoView({block: 'nearest', inline: 'nearest'});"
                 "const r = el.getBoundingClientRect();"
                 "el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,"
                 " clientX: r.left + r.width / 2, clientY: r.top + r.height / 2}))", photo)
        try:
            wait_until(lambda: s.script("return [...document.querySelectorAll('[role=menu] [role=menuitem]')]"
                                        ".some(b => b.textContent.trim() === arguments[0])", label), 10, 0.1,
                       what=f"the menu entry {label!r}")
        except TimeoutError:
            entries = s.script("return [...document.querySelectorAll('[role=menu] [role=menuitem]')]"
                               ".map(b => b.textContent.trim())")
            raise AssertionError(f"no entry {label!r} in the filmstrip menu of {photo}; it offers {entries}") from None
        s.script("[...document.querySelectorAll('[role=menu] [role=menuitem]')]"
                 ".find(b => b.textContent.trim() === arguments[0]).click()", label)

    def badges(self, s, photo):
        return s.script("return [...document.querySelectorAll(`.fs-item[data-photo-id='${arguments[0]}'] .fs-badge-role`)]"
                        ".map(b => b.textContent.trim())", photo)

    def toast_titles(self, s):
        return s.script("return [...document.querySelectorAll('.toast .toast-title')].map(t => t.textContent)")

    def drag(self, s, css, from_dx, to_dx, dy=0):
        """A real mouse drag on the element `css`, from and to x offsets
        relative to its centre (W3C pointer actions)."""
        el = fe.Page(s).wait("css selector", css, 10)
        origin = {fe.ELEMENT: el}
        steps = [{"type": "pointerMove", "duration": 0, "origin": origin, "x": int(from_dx), "y": int(dy)},
                 {"type": "pointerDown", "button": 0}]
        for k in range(1, 6):
            x = from_dx + (to_dx - from_dx) * k / 5
            steps.append({"type": "pointerMove", "duration": 40, "origin": origin, "x": int(x), "y": int(dy)})
        steps.append({"type": "pointerUp", "button": 0})
        perform(s, steps, pointer="mouse")

    def test_duo_look_and_references(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = Screen(s)
            sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, TITLE)
            wait_until(lambda: ed.strip() == [self.ref, self.blue, self.other], 20, 0.1, what="three filmstrip items")
            ed.wait_current(self.ref)
            ed.wait_drawn(self.ref, timeout=40)

            duo_css = "[data-testid=before-after-duo]"
            with self.subTest("before/after with two photos: the duo, its cards, the curtain dragged, the swap"):
                ed.click_item(self.blue, ctrl=True)
                wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=multi-view] [data-testid=multi-pane]').length") == 2,
                           10, 0.1, what="a multi-view of two panes")
                ed.key("b")
                try:
                    wait_until(lambda: s.script("return !!document.querySelector(arguments[0])", duo_css), 10, 0.1,
                               what="the before/after duo")
                except TimeoutError:
                    raise AssertionError("B with two photos in the multi-view showed no duo; the viewer area reads: "
                                         + repr(s.script("return document.querySelector('.se-viewer').innerText"))) from None
                wait_until(lambda: s.script("return document.querySelectorAll(arguments[0] + ' [data-testid=multi-pane][data-frame-seq]').length",
                                            duo_css) == 2, 40, 0.2, what="both sides of the duo drawn")
                sidebar = s.script("const e = document.querySelector('[data-testid=duo-sidebar]'); return e ? e.innerText : null")
                self.assertIsNotNone(sidebar, "no 'Avant / Après' cards in the sidebar")
                for text in ("Avant / Après", "Avant", "Après", "ref.jpg", "bleue.jpg", CAMERA, "ISO 200 · 1/125 · f/8 · 100mm",
                             "12/03/2024"):
                    self.assertIn(text, sidebar)
                self.assertEqual((self.badges(s, self.ref), self.badges(s, self.blue)), (["Avant"], ["Après"]))
                self.assertEqual(s.script("return document.querySelector(arguments[0]).dataset.curtain", duo_css), "50.0")
                width = s.script("return document.querySelector(arguments[0]).getBoundingClientRect().width", duo_css)
                self.drag(s, duo_css + " .duo-input", -width / 4, width / 4)
                # The drag's last moves may still be on their way to the screen when the pointer is up.
                curtain = lambda: float(s.script("return document.querySelector(arguments[0]).dataset.curtain", duo_css))  # noqa: E731
                try:
                    wait_until(lambda: abs(curtain() - 75.0) <= 2.0, 10, 0.1, what="the curtain at 75 %")
                except TimeoutError:
                    pass
                self.assertAlmostEqual(curtain(), 75.0, delta=2.0)
                clip = s.script("return document.querySelector(arguments[0] + ' .duo-after').style.clipPath", duo_css)
                self.assertIn("inset(0", clip)
                shot(s, "01-duo-curtain")
                s.script("[...document.querySelectorAll('[data-testid=duo-sidebar] button')]"
                         ".find(b => b.textContent.includes('Permuter avant/après')).click()")
                wait_until(lambda: s.script("return document.querySelector(arguments[0]).dataset.before", duo_css) == self.blue,
                           10, 0.1, what="the duo swapped")
                self.assertEqual((self.badges(s, self.ref), self.badges(s, self.blue)), (["Après"], ["Avant"]))
                shot(s, "02-duo-swapped")
                # A third photo in the multi-view turns before/after off.
                ed.click_item(self.other, ctrl=True)
                wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=multi-view] [data-testid=multi-pane]').length") == 3,
                           10, 0.1, what="a multi-view of three panes")
                self.assertFalse(s.script("return !!document.querySelector(arguments[0])", duo_css))
                self.assertFalse(s.script("const b = document.querySelector('button[title=\"Comparer Avant/Après (B)\"]');"
                                          "return !!b && b.classList.contains('selected')"))
                ed.click_item(self.ref)
                wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=multi-view]')"), 10, 0.1,
                           what="back to the single view")
                ed.wait_current(self.ref)

            with self.subTest("look matching: the reference from the menu, 'Répliquer le rendu' writes a preset {wb, tone}"):
                self.menu(s, self.ref, "Prendre comme référence de rendu")
                p.wait_text("Référence de rendu choisie", 10)
                wait_until(lambda: self.badges(s, self.ref) == ["Rendu"], 10, 0.1, what="the badge Rendu")
                ed.click_item(self.blue)
                ed.wait_current(self.blue)
                ed.wait_drawn(self.blue, timeout=40)
                before = self.history_rows(self.blue)
                self.menu(s, self.blue, "Répliquer le rendu")

                def finished():
                    if s.script("return !!document.querySelector('[role=alertdialog]')"):
                        return "dialog"
                    titles = self.toast_titles(s)
                    done = [t for t in titles if t.startswith("Rendu répliqué") or t == "Le rendu n'a pas pu être répliqué"]
                    return done and done[0]
                outcome = wait_until(finished, 90, 0.2, what="the end of the run")
                if outcome == "dialog":
                    # The fit was judged doubtful: the dialog is answered as a user would, applying all.
                    text = s.script("return document.querySelector('[role=alertdialog]').innerText")
                    self.assertIn("à vérifier", text)
                    shot(s, "03-look-doubt")
                    s.script("const b = [...document.querySelectorAll('[role=alertdialog] .dialog-actions button')];"
                             "b[b.length - 1].click()")
                    outcome = wait_until(finished, 30, 0.2, what="the summary toast")
                # Read at once: the summary toast goes away after a few seconds.
                description = s.script("const t = document.querySelector('.toast .toast-description');"
                                       "return t ? t.textContent : ''")
                self.assertEqual(outcome, "Rendu répliqué",
                                 f"toasts {self.toast_titles(s)}; log tail: {s.log_text()[-1500:]}")
                shot(s, "04-look-done")
                rows = wait_until(lambda: self.history_rows(self.blue)[len(before):] or None, 10, 0.2,
                                  what="the preset row in catalog.db")
                self.assertEqual([t for t, _ in rows], ["preset"])
                value = rows[0][1]
                self.assertEqual(sorted(value), ["tone", "wb"], value)
                self.assertEqual(len(value["wb"]), 3, value)
                self.assertGreaterEqual(len(value["tone"]), 2, value)
                # The blue cast is corrected towards the warmer reference.
                self.assertGreater(value["wb"][0], value["wb"][2], value)
                self.assertIn(f"Balance des blancs {value['wb'][0]} K", description)
                self.assertEqual([t for t, _ in self.history_rows(self.ref)], [], "the reference got a history entry")
                # The shown photo took the fitted white balance at once (its handle wrote the entry).
                ed.slider("Température", "Balance des blancs")
                wait_until(lambda: float(ed.slider_value("Température") or 0) == round(value["wb"][0]), 10, 0.1,
                           what=f"the Température slider at {value['wb'][0]}")
                shot(s, "04b-look-shown")

            with self.subTest("references: marked, listed by the gallery (R), pinned with Valider, removed"):
                ed.click_item(self.ref)
                ed.wait_current(self.ref)
                self.menu(s, self.other, "Ajouter à mes références")
                wait_until(lambda: self.photos(s)[self.other].get("isReference") is True, 10, 0.2,
                           what="the photo marked as a reference")
                wait_until(lambda: s.script("return !!document.querySelector(`.fs-item[data-photo-id='${arguments[0]}'] "
                                            "[title='Dans mes références']`)", self.other), 10, 0.1,
                           what="the badge Dans mes références")
                ed.key("r")
                try:
                    p.wait("css selector", "[data-testid=reference-gallery]", 10)
                except TimeoutError:
                    raise AssertionError("R opened no reference gallery") from None
                p.wait_text("Images de référence", 10)
                s.script("[...document.querySelectorAll('[data-testid=reference-gallery] [role=tab]')]"
                         ".find(b => b.textContent.trim() === 'Mes références').click()")
                tile = f"[data-testid=reference-gallery] [data-ref-id='{self.other}']"
                try:
                    p.wait("css selector", tile, 15)
                except TimeoutError:
                    raise AssertionError("'Mes références' does not list the marked photo; it reads: " + repr(
                        s.script("return document.querySelector('[data-testid=reference-gallery]').innerText"))) from None
                gallery_text = s.script("return document.querySelector('[data-testid=reference-gallery]').innerText")
                self.assertIn("autre.jpg", gallery_text)
                self.assertIn("(1)", gallery_text)
                s.script("document.querySelector(arguments[0]).click()", tile)
                p.wait_text("1 image sélectionnée", 10)
                shot(s, "05-gallery-selected")
                p.click_button("Valider", 10)
                wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=reference-gallery]')"), 10,
                           0.1, what="the gallery closed")
                pinned = f"ref-photo-{self.other}"
                wait_until(lambda: s.script("return !!document.querySelector(`.fs-ref-item[data-ref-id='${arguments[0]}']`)",
                                            pinned), 10, 0.1, what="the reference pinned in the strip")
                wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=multi-view] [data-testid=multi-pane]').length") == 2,
                           10, 0.1, what="the reference shown beside the current photo")
                shot(s, "06-reference-pinned")

                ed.key("r")
                p.wait("css selector", "[data-testid=reference-gallery]", 10)
                s.script("[...document.querySelectorAll('[data-testid=reference-gallery] [role=tab]')]"
                         ".find(b => b.textContent.trim() === 'Mes références').click()")
                p.wait("css selector", tile, 15)
                s.script("document.querySelector(arguments[0] + ' button[title=\"Retirer des références\"]').click()", tile)
                p.wait_text("de vos références ?", 10)
                ask = s.script("return [...document.querySelectorAll('[role=alertdialog]')].map(d => d.innerText).join('\\n')")
                self.assertIn("Retirer autre.jpg de vos références ?", ask.replace("\n", " "))
                self.assertIn("La photo restera dans votre galerie.", ask)
                shot(s, "07-removal")
                s.script("[...document.querySelectorAll('[role=alertdialog] .dialog-actions button')]"
                         ".find(b => b.textContent.trim() === 'Retirer').click()")
                wait_until(lambda: self.photos(s)[self.other].get("isReference") is False, 10, 0.2,
                           what="the photo unmarked")
                p.wait_text("Aucune référence enregistrée.", 10)
                wait_until(lambda: not s.script("return !!document.querySelector(`.fs-item[data-photo-id='${arguments[0]}'] "
                                                "[title='Dans mes références']`)", self.other), 10, 0.1,
                           what="the badge Dans mes références gone")
                ed.key("Escape")
                wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=reference-gallery]')"), 10,
                           0.1, what="the gallery closed by Escape")

            self.assert_clean_log(s.log_text(), "[Répliquer le rendu] calcul impossible")


if __name__ == "__main__":
    missing = [t for t in ("convert", "exiftool", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_duo_look_references: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
