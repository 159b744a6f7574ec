#!/usr/bin/env python3
"""What the window says of a patient's photos is true, in the real window at
a laptop's width (1280 px), every screen reached by clicking:

- counts and names: the multi-view's bar counts the session's photos, not
  its 16 slots; "Copier" › "Image originale" names the user's photo, not its
  stored copy; the new-session list shows a scenario's count once;
- one name and one set of initials for a patient on the home row, in the
  session header from its first frame (opened from the home search), on the
  patient page and in the library;
- a rating refused while another program holds the catalog (the sqlite3
  shell's BEGIN EXCLUSIVE) says so in French, and the next one is saved."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
import pointer  # noqa: E402

LAPTOP = (1280, 800)
TITLE = "Bilan initial"
NAMES = [f"IMG_{2000 + i}.jpg" for i in range(1, 9)]
COLOURS = ("#c03030", "#30c030", "#3030c0", "#c0c030", "#30c0c0", "#c030c0", "#808080", "#e08040")

# Every value the header's patient name and avatar take, from the first frame.
WATCH_HEADER = """
window.__headerSeen = [];
const note = () => {
  const n = document.querySelector('[data-testid=session-patient-name]');
  if (!n) return;
  const a = document.querySelector('.se-header [data-testid=patient-avatar]');
  const v = n.textContent + ' | ' + (a ? a.textContent : '');
  const seen = window.__headerSeen;
  if (seen[seen.length - 1] !== v) seen.push(v);
};
new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
"""


def toast_texts(s):
    """Each toast shown, as its lines of text."""
    shown = s.script("return [...document.querySelectorAll('.toaster [role=status]')].map(t => t.innerText)") or []
    return [[line for line in t.split("\n") if line.strip()] for t in shown]


def ctrl_click(s, css):
    """A click with Ctrl held, by the pointer on the element's centre (hit-tested)."""
    at = pointer.wait_reachable(s, css)
    x, y = round(at["x"]), round(at["y"])
    s._request("POST", f"/session/{s.session_id}/actions", {"actions": [
        {"type": "key", "id": "clavier", "actions": [{"type": "keyDown", "value": "\ue009"}, {"type": "pause"},
                                                     {"type": "pause"}, {"type": "pause"},
                                                     {"type": "keyUp", "value": "\ue009"}]},
        {"type": "pointer", "id": "souris", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pause"}, {"type": "pointerMove", "duration": 0, "origin": "viewport", "x": x, "y": y},
            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}, {"type": "pause"}]}]})
    s._request("DELETE", f"/session/{s.session_id}/actions")


class TrueTextsInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-true-texts-home-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = sf.make_flat_photos(os.path.join(cls.home, "Appareil"), list(zip(NAMES, COLOURS)))
        cls.first_home = cls.home

    def setUp(self):
        # Each test signs in anew: a home of its own.
        self.home = tempfile.mkdtemp(prefix=self.HOME_PREFIX, dir=self.first_home)
        fe.write_central_override(self.home, self.mock.url)
        self.catalog = os.path.join(self.home, "Cabinet", "Catalogue")

    def fill_eight(self, s):
        self.ids = self.create_session_with_photos(s, ("Lambert", "Chloé"), TITLE, self.files)

    def fill_one(self, patient):
        def fill(s):
            self.ids = self.create_session_with_photos(s, patient, TITLE, self.files[:1])
        return fill

    def start(self, s, fill):
        p = fe.Page(s)
        se.sign_in_and_fill(s, p, self.catalog, fill)
        self.assertEqual(s.script("return window.innerWidth"), LAPTOP[0])
        return p

    def test_counts_and_names_are_the_photos(self):
        with Session(fe.BINARY, home=self.home, screen=LAPTOP) as s:
            p = self.start(s, self.fill_eight)
            pointer.click(s, f".patient-row[data-patient-id='{self.patient}']")
            p.wait_text(TITLE)

            # "Nouvelle séance": each scenario's count once.
            pointer.click(s, "button", "Nouvelle séance")
            # The acquisition method comes first, then the naming dialog.
            pointer.click(s, ".cap-chooser-card[data-method=import] button", "Sélectionner")
            pointer.wait_reachable(s, "#session-scenario")
            options = s.script("return [...document.querySelectorAll('#session-scenario option')].map(o => o.textContent)")
            fe.shot(s, "01-new-session", "true-texts")
            for name in ("Ortho — Série ABO (8 vues)", "Ortho — Photographies orthodontiques (12 vues)",
                         "LOGOSw — 9 vues", "Ortho — Bilan (Ortholeader « Début ») (10 vues)"):
                self.assertIn(name, options)
            self.assertEqual([o for o in options if o.count("vues") > 1], [], options)
            pointer.click(s, ".dialog-actions button", "Annuler")
            wait_until(lambda: not s.script("return !!document.querySelector('#session-scenario')"), 10, 0.1,
                       what="the dialog closed")

            # The multi-view of two of the eight photos counts the eight.
            se.open_session(s, p, TITLE)
            ed = se.Screen(s)
            first, third = self.ids["IMG_2001.jpg"], self.ids["IMG_2003.jpg"]
            ed.wait_current(first)
            ctrl_click(s, f".fs-item[data-photo-id='{third}'] .fs-thumb")
            head = wait_until(lambda: s.script("const h = document.querySelector('.vw-multi-head');"
                                               "return h ? h.innerText.replace(/\\s+/g, ' ').trim() : null"),
                              15, 0.1, what="the multi-view's bar")
            fe.shot(s, "02-multi-view", "true-texts")
            self.assertEqual(head, "Vue 2 IMG_2003.jpg 2 / 8 images")

            # Back to one photo, then "Copier" › "Image originale" from the viewer's menu.
            pointer.click(s, f".fs-item[data-photo-id='{first}'] .fs-thumb")
            wait_until(lambda: not s.script("return !!document.querySelector('.vw-multi-head')"), 15, 0.1,
                       what="the single viewer")
            wait_until(lambda: (ed.viewer() or {}).get("photoId") == first, 20, 0.1, what="the viewer on the first photo")
            pointer.open_menu_at(s, "[data-testid=viewer]")
            pointer.hover(s, ".vw-menu [role=menuitem]", "Copier")
            pointer.click(s, ".vw-submenu [role=menuitem]", "Image originale")
            copied = wait_until(lambda: [t for t in toast_texts(s) if t[0] == "Image copiée"], 60, 0.1,
                                what="the copy's toast")
            fe.shot(s, "03-copied", "true-texts")
            self.assertEqual(copied[0], ["Image copiée", "IMG_2001.jpg — collez-la avec Ctrl+V."])
            self.assert_clean_log(s.log_text())

    def test_one_name_and_one_set_of_initials(self):
        with Session(fe.BINARY, home=self.home, screen=LAPTOP) as s:
            p = self.start(s, self.fill_one(("De Dion", "Marie")))
            row = f".patient-row[data-patient-id='{self.patient}']"
            pointer.wait_reachable(s, row, timeout=30)
            home = s.script("const r = document.querySelector(arguments[0]);"
                            "return [r.querySelector('[data-testid=patient-avatar]').textContent, r.innerText]", row)
            self.assertEqual(home[0], "MD")
            self.assertIn("De Dion Marie", home[1])

            # From the home search: the header reads as the home row from its first frame.
            search = ".workspace .column.col-c input[aria-label='Rechercher…']"
            pointer.click(s, search)
            s._request("POST", f"/session/{s.session_id}/element/{self.element(s, search)}/value", {"text": "Dion"})
            pointer.wait_reachable(s, ".workspace .column.col-c li.entry", TITLE, timeout=20)
            s.script(WATCH_HEADER)
            pointer.click(s, ".workspace .column.col-c li.entry", TITLE)
            wait_until(lambda: s.script("const r = document.querySelector('[data-testid=session-editor]');"
                                        "return !!r && r.getAttribute('data-loading') !== 'true'"), 30, 0.1,
                       what="the session screen loaded")
            # Time for the patient's record to arrive (the header's own patient_get).
            time.sleep(2)
            fe.shot(s, "04-header", "true-texts")
            self.assertEqual(s.script("return window.__headerSeen"), ["De Dion Marie | MD"])

            # The patient page says the same.
            pointer.click(s, "button[title='Retour à la liste des séances']")
            pointer.click(s, row)
            name = wait_until(lambda: s.script("const n = document.querySelector('[data-testid=patient-name]');"
                                               "return n && n.textContent"), 20, 0.1, what="the patient page")
            avatar = s.script("return document.querySelector('.page [data-testid=patient-avatar]').textContent")
            fe.shot(s, "05-patient-page", "true-texts")
            self.assertEqual((name, avatar), ("De Dion Marie", "MD"))

            # And the library, its photos grouped by patient.
            pointer.click(s, "button[title=Retour]")
            pointer.click(s, "button", "Ouvrir la bibliothèque")
            head = f".lib-group-head[data-patient-id='{self.patient}']"
            pointer.wait_reachable(s, head, timeout=30)
            group = s.script("const h = document.querySelector(arguments[0]);"
                             "return [h.querySelector('.lib-initials').textContent,"
                             " h.querySelector('.lib-group-name').textContent]", head)
            fe.shot(s, "06-library", "true-texts")
            self.assertEqual(group, ["MD", "De Dion Marie"])
            self.assert_clean_log(s.log_text())

    def test_a_rating_refused_by_a_busy_catalog_says_so_in_french(self):
        with Session(fe.BINARY, home=self.home, screen=LAPTOP) as s:
            p = self.start(s, self.fill_one(("Girard", "Noé")))
            self.open_patient_session(s, p, TITLE)
            photo = self.ids["IMG_2001.jpg"]
            star = f".fs-item[data-photo-id='{photo}'] .fs-star[aria-label='3 étoiles']"
            pointer.wait_reachable(s, star)

            db = os.path.join(self.catalog, "catalog.db")
            holder = subprocess.Popen(["sqlite3", db], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True)
            try:
                holder.stdin.write("BEGIN EXCLUSIVE;\nSELECT 'verrou pris';\n")
                holder.stdin.flush()
                self.assertEqual(holder.stdout.readline().strip(), "verrou pris")
                pointer.click(s, star)
                # The catalog waits 5 s for the lock, then refuses.
                refused = wait_until(lambda: [t for t in toast_texts(s) if t[0] == "Note non enregistrée"], 30,
                                     0.1, what="the refusal's toast")
                fe.shot(s, "06-busy-catalog", "true-texts")
                self.assertIn(refused[0], [
                    ["Note non enregistrée", f"Catalogue occupé : la base du catalogue « {folder} » est utilisée par un "
                                             "autre programme, réessayez dans un instant"]
                    for folder in (self.catalog, os.path.realpath(self.catalog))])
                self.assertNotIn("locked", s.script("return document.body.innerText"))
            finally:
                holder.communicate("ROLLBACK;\n.quit\n", timeout=20)
            self.assertEqual(self.query("SELECT COALESCE(rating, 0) FROM photos WHERE id = ?", photo), [(0,)])
            # Once the other program let go, the same click is saved.
            pointer.click(s, star)
            wait_until(lambda: self.query("SELECT COALESCE(rating, 0) FROM photos WHERE id = ?", photo) == [(3,)], 20, 0.2,
                       what="the rating saved")
            self.assert_clean_log(s.log_text())

    @staticmethod
    def element(s, css):
        found = s.script("return document.querySelector(arguments[0])", css)
        return next(iter(found.values()))


if __name__ == "__main__":
    missing = [t for t in ("convert", "sqlite3", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_true_texts: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
