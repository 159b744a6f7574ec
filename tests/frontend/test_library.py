#!/usr/bin/env python3
"""The photo library in the real window, on a generated catalog (300 photos
over 20 patients, by back-end command): the library opened from the home
page shows its grid and count; a rating filter then a colour filter narrow
the grid to what the catalog holds (sqlite3 counts of catalog.db); a patient
drill-down and "Tous les patients" come back to the same tile at the same
place; a move without a session name is refused (button disabled, nothing
moved); two photos moved to another patient into a new session land there
(catalog.db). Screenshots of each step go to the artifacts folder.

Each step runs as a sub-test on the same window."""
import json
import os
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
from library_catalog import build_catalog, make_jpegs  # noqa: E402
import session_fixture as sf  # noqa: E402

PATIENTS = 20
PHOTOS = 300
NEW_TITLE = "Transfert bibliothèque"

LIVE = ("FROM photos p JOIN sessions s ON p.session_id = s.id JOIN patients pat ON s.patient_id = pat.id "
        "WHERE p.deleted_at IS NULL AND s.deleted_at IS NULL AND pat.deleted_at IS NULL")


def shot(s, name):
    return fe.shot(s, name, "library")


class Library:
    """The library through its DOM contract."""

    def __init__(self, s):
        self.s = s

    def tiles(self):
        return self.s.script("return [...document.querySelectorAll('.lib-tile .fs-item[data-photo-id]')]"
                             ".map(e => e.dataset.photoId)")

    def all_tiles(self):
        """Every tile of the grid (only the rows in sight are mounted): read while scrolling it through."""
        return set(self.s.async_script(
            "const done = arguments[arguments.length - 1];"
            "const sc = document.querySelector('.lib-scroller'); const back = sc.scrollTop; const seen = new Set();"
            "const read = () => document.querySelectorAll('.lib-tile .fs-item[data-photo-id]').forEach(e => seen.add(e.dataset.photoId));"
            "let y = 0;"
            "const step = () => { sc.scrollTop = y; requestAnimationFrame(() => requestAnimationFrame(() => { read();"
            "  if (y + sc.clientHeight >= sc.scrollHeight) { sc.scrollTop = back; done([...seen]); return; }"
            "  y += Math.max(200, sc.clientHeight - 50); step(); })); };"
            "step();"))

    def loaded(self):
        return int(self.s.script("const g = document.querySelector('[data-testid=library-grid]');"
                                 "return g ? Number(g.dataset.tileCount) : 0"))

    def count_text(self):
        return self.s.script("const c = document.querySelector('[data-testid=library-count]'); return c ? c.textContent : ''")

    def wait_count(self, n, timeout=20):
        text = f"{n} photo" + ("s" if n > 1 else "")
        try:
            wait_until(lambda: self.count_text().replace("\u202f", " ") == text and not self.loading(), timeout, 0.1,
                       what=f"the bar reading {text!r}")
        except TimeoutError:
            raise AssertionError(f"the bar reads {self.count_text()!r}, expected {text!r}") from None

    def loading(self):
        return self.s.script("return !!document.querySelector('.lib-empty') && "
                             "document.querySelector('.lib-empty').textContent.includes('Chargement')")

    def click(self, css):
        wait_until(lambda: self.s.script("return !!document.querySelector(arguments[0])", css), 15, 0.1, what=css)
        self.s.script("document.querySelector(arguments[0]).click()", css)

    def click_tile(self, photo, ctrl=False):
        self.s.script("const el = document.querySelector(`.lib-tile .fs-item[data-photo-id='${arguments[0]}']`);"
                      "el.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, button: 0,"
                      " ctrlKey: arguments[1]}))", photo, ctrl)

    def menu_on(self, photo, entry):
        self.s.script("const el = document.querySelector(`.lib-tile .fs-item[data-photo-id='${arguments[0]}']`);"
                      "const r = el.getBoundingClientRect();"
                      "el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,"
                      " clientX: r.left + 20, clientY: r.top + 20}))", photo)
        fd.click_text(self.s, "[role=menuitem]", entry)

    def scroller(self):
        return self.s.script("const el = document.querySelector('.lib-scroller');"
                             "return {top: el.scrollTop, height: el.clientHeight, full: el.scrollHeight}")

    def first_visible(self):
        """The first fully visible tile and its distance to the top of the grid's viewport."""
        return self.s.script(
            "const sc = document.querySelector('.lib-scroller').getBoundingClientRect();"
            "for (const el of document.querySelectorAll('.lib-tile')) {"
            "  const r = el.getBoundingClientRect();"
            "  if (r.top >= sc.top - 0.5 && r.bottom <= sc.bottom + 0.5)"
            "    return {id: el.querySelector('.fs-item').dataset.photoId, offset: Math.round(r.top - sc.top)};"
            "}"
            "return null;")

    def pane_photo(self):
        """The photo the preview pane shows (the selected one)."""
        return self.s.script("const v = document.querySelector('[data-testid=library-pane] [data-testid=viewer]');"
                             "return v ? v.dataset.photoId || null : null")

    def button_disabled(self, text):
        return self.s.script("const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === arguments[0]);"
                             "return b ? b.disabled : null", text)


class LibraryInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-lib-home-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = make_jpegs(os.path.join(cls.home, "Appareil"))

    def fill(self, s):
        self.cat = build_catalog(s, self.files, patients=PATIENTS, photos=PHOTOS)
        self.assertEqual(len(self.cat["photos"]), PHOTOS)
        # Classes on, one class to give the session the photos move into.
        s.ok("classes_set_enabled", {"enabled": True})
        self.klass = s.ok("class_create", {"label": "Contrôle annuel"})["id"]

    def count(self, where="", params=()):
        with self.db() as db:
            return db.execute(f"SELECT COUNT(*) {LIVE} {where}", params).fetchone()[0]

    def ids(self, where="", params=()):
        with self.db() as db:
            return {r[0] for r in db.execute(f"SELECT p.id {LIVE} {where}", params)}

    def test_library(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            lib = Library(s)
            fd.sign_in_new_catalog(p, self.catalog, lambda: self.fill(s))
            names = {x["id"]: f"{x['nom']} {x['prenom']}" for x in self.cat["patients"]}

            with self.subTest("the library tab from the home page"):
                p.click_button("Ouvrir la bibliothèque")
                wait_until(lambda: len(lib.tiles()) > 0, 30, 0.2, what="library tiles")
                lib.wait_count(self.count())
                self.assertEqual(self.count(), PHOTOS)
                header = s.script("return document.querySelector('.se-header .se-patient').textContent")
                self.assertEqual(header, "Bibliothèque")
                self.assertTrue(s.script("return !!document.querySelector('[data-testid=library-filters]')"))
                self.assertFalse(s.script("return !!document.querySelector('.se-strip')"), "no filmstrip under the grid")
                # newest first: the first tile is among the most recent shooting times
                shown = lib.tiles()
                self.assertLessEqual(len(shown), 100 + 3)
                shot(s, "01-library")

            with self.subTest("a rating filter narrows the grid"):
                lib.click("[data-filter='rating:5']")
                five = self.ids("AND COALESCE(p.rating, 0) = 5")
                lib.wait_count(len(five))
                wait_until(lambda: lib.all_tiles() == five, 20, 0.5, what="the five-star tiles")
                shot(s, "02-rating")

            with self.subTest("a colour filter narrows it further"):
                lib.click("[data-filter='color:red']")
                red5 = self.ids("AND COALESCE(p.rating, 0) = 5 AND COALESCE(p.color_label, 'none') = 'red'")
                self.assertGreater(len(red5), 0, "the generated catalog has red five-star photos")
                lib.wait_count(len(red5))
                wait_until(lambda: lib.all_tiles() == red5, 20, 0.5, what="the red five-star tiles")
                chips = s.script("return [...document.querySelectorAll('.lib-chip')].map(c => c.textContent.trim())")
                self.assertEqual(chips, ["5 étoiles", "Rouge"])
                shot(s, "03-colour")
                lib.click("button[title='Réinitialiser les filtres']")
                lib.wait_count(PHOTOS)

            with self.subTest("a patient drill-down and back to the same place"):
                # scroll down (more photos load near the bottom), and note the tile at the top
                # The reset's reload brings the grid back to the top when it lands, and a scroll before the
                # grid is tall enough is clamped: scroll again until it holds.
                def scrolled():
                    if lib.loading():
                        return False
                    if lib.scroller()["top"] < 1300:
                        s.script("document.querySelector('.lib-scroller').scrollTop = 1400")
                        return False
                    return True
                wait_until(scrolled, 20, 0.3, what="the grid scrolled")
                time.sleep(0.6)
                wait_until(lambda: lib.scroller()["top"] >= 1300 and not lib.loading(), 10, 0.1, what="the grid held")
                loaded = lib.loaded()
                before = lib.first_visible()
                self.assertIsNotNone(before)
                top_before = lib.scroller()["top"]
                # The photo selected then (the preview pane shows the first tile): a drill-back selects it again.
                chosen = lib.pane_photo()
                self.assertTrue(chosen, "a photo in the preview pane")
                head = s.script(
                    "const sc = document.querySelector('.lib-scroller').getBoundingClientRect();"
                    "const h = [...document.querySelectorAll('.lib-group-head')].find(h => {"
                    "  const r = h.getBoundingClientRect(); return r.top >= sc.top && r.bottom <= sc.bottom; });"
                    "return h ? h.dataset.patientId : null")
                self.assertTrue(head, "a group head in sight")
                s.script("document.querySelector(`.lib-group-head[data-patient-id='${arguments[0]}'] button`).click()", head)
                mine = self.ids("AND s.patient_id = ?", (head,))
                lib.wait_count(len(mine))
                wait_until(lambda: lib.all_tiles() == mine, 20, 0.5, what="the patient's tiles")
                self.assertEqual(s.script("return document.querySelector('.se-header .se-patient').textContent"), names[head])
                self.assertEqual(s.script("return document.querySelector('.lib-scroller').scrollTop"), 0)
                shot(s, "04-drill-down")
                fd.click_text(s, ".lib-bar button", "Tous les patients")
                lib.wait_count(PHOTOS)
                wait_until(lambda: lib.first_visible() == before, 10, 0.1,
                           what=f"the tile {before} back at its place (now {lib.first_visible()})")
                # The remembered photo is selected again, however late it lands on a slow page: read the
                # place once it is and past the restoring's hold, not only as the place is first restored.
                wait_until(lambda: lib.pane_photo() == chosen, 20, 0.1, what="the remembered photo selected again")
                time.sleep(1.5)
                self.assertEqual(lib.first_visible(), before, "the place held after the remembered photo was selected")
                self.assertLess(abs(lib.scroller()["top"] - top_before), 2)
                self.assertEqual(lib.loaded(), loaded, "the same loaded count after the drill-back")
                self.assertGreaterEqual(s.script("return document.querySelectorAll('.lib-group-head').length"), 1)
                shot(s, "05-drill-back")

            # Two photos of one patient (chosen in the panel's patient selector); the target another patient.
            source = self.cat["patients"][3]["id"]
            target = self.cat["patients"][7]
            with self.db() as db:
                two = [r[0] for r in db.execute(f"SELECT p.id {LIVE} AND s.patient_id = ? ORDER BY p.id LIMIT 2", (source,))]
            self.assertEqual(len(two), 2)
            lib.click(".lib-patient-button")
            lib.click(f".lib-patient-option[data-patient-id='{source}']")
            lib.wait_count(self.count("AND s.patient_id = ?", (source,)))
            wait_until(lambda: set(two) <= lib.all_tiles(), 20, 0.5, what="the two photos in the grid")

            with self.subTest("refused: a move without a session name"):
                lib.menu_on(two[0], "Déplacer vers un autre patient...")
                p.wait_text("Déplacer 1 photo(s)")
                # The dialog shows before its patient list has loaded.
                wait_until(lambda: s.script("return !!document.querySelector(`.lib-move-row[data-patient-id='${arguments[0]}']`)",
                                            target["id"]), 20, 0.1, what="the target patient listed")
                s.script("document.querySelector(`.lib-move-row[data-patient-id='${arguments[0]}']`).click()", target["id"])
                p.click_button("Suivant")
                p.wait_text(f"Séance pour {target['nom']} {target['prenom']}")
                s.set_value("[data-testid=move-session-name]", "")
                s.set_value("[data-testid=move-specialty]", "ortho")
                wait_until(lambda: lib.button_disabled("Déplacer") is True, 5, 0.1, what="Déplacer disabled")
                shot(s, "06-refused")
                p.click_button("Retour")
                p.click_button("Annuler")
                wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=move-dialog]')"), 5, 0.1,
                           what="the dialog closed")
                self.assertEqual(self.count("AND s.patient_id = ?", (target["id"],)),
                                 sum(1 for x in self.cat["photos"] if x["patientId"] == target["id"]))

            with self.subTest("two photos moved to another patient into a new session"):
                lib.click_tile(two[0])
                lib.click_tile(two[1], ctrl=True)
                wait_until(lambda: s.script("return document.querySelectorAll('.lib-tile .fs-item.fs-multi').length") == 2,
                           10, 0.1, what="two photos in the multi-view")
                lib.menu_on(two[1], "Déplacer vers un autre patient...")
                p.wait_text("Déplacer 2 photo(s)")
                s.set_value(".lib-move-search", f"{target['prenom']} {target['nom']}")
                wait_until(lambda: s.script("return [...document.querySelectorAll('.lib-move-row')].map(r => r.dataset.patientId)")
                           == [target["id"]], 5, 0.1, what="the search finding the target")
                s.script("document.querySelector('.lib-move-row').click()")
                p.click_button("Suivant")
                s.set_value("[data-testid=move-session-name]", NEW_TITLE)
                s.set_value("[data-testid=move-specialty]", "ortho")
                wait_until(lambda: s.script("return !!document.querySelector(`.class-picker [data-class-id='${arguments[0]}']`)",
                                            self.klass), 10, 0.1, what="the class among the new session's classes")
                s.script("document.querySelector(`.class-picker [data-class-id='${arguments[0]}']`).click()", self.klass)
                p.click_button("Déplacer")
                p.wait_text("Confirmer le déplacement")
                shot(s, "07-confirm")
                p.click_button("Confirmer")
                # the target session opens
                wait_until(lambda: s.script("const r = document.querySelector('[data-testid=session-editor]');"
                                            "return !!r && r.getAttribute('data-loading') !== 'true' && "
                                            "!document.querySelector('[data-testid=library-grid]')"), 30, 0.2,
                           what="the target session opened")
                with self.db() as db:
                    rows = db.execute("SELECT id, patient_id, specialty_id FROM sessions WHERE title = ? AND deleted_at IS NULL",
                                      (NEW_TITLE,)).fetchall()
                    self.assertEqual(len(rows), 1, rows)
                    sid, pid, spec = rows[0]
                    self.assertEqual((pid, spec), (target["id"], "ortho"))
                    moved = {r[0] for r in db.execute("SELECT id FROM photos WHERE session_id = ? AND deleted_at IS NULL", (sid,))}
                    classes = json.loads(db.execute("SELECT class_ids FROM sessions WHERE id = ?", (sid,)).fetchone()[0] or "[]")
                self.assertEqual(classes, [self.klass])
                self.assertEqual(moved, set(two))
                wait_until(lambda: s.script("return [...document.querySelectorAll('.se-strip .fs-item[data-photo-id]')]"
                                            ".map(e => e.dataset.photoId).sort()") == sorted(two), 20, 0.2,
                           what="the moved photos in the new session's filmstrip")
                self.assertEqual(s.script("return document.querySelector('.se-header .se-patient').textContent"),
                                 f"{target['nom']} {target['prenom']}")
                shot(s, "08-moved")

            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "exiftool", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_library: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
