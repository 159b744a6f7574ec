#!/usr/bin/env python3
"""The home page's panels at a laptop's widths, in the real window: at 1280,
1366 and 1600 px every control of every panel ("Patients", "Spécialités"
and the third column of sessions, clinical cases and scenarios) lies inside
its panel and is reached by the pointer at its centre.

The catalog holds patients, sessions and a clinical case with long names,
in two specialties. The third column is looked at in each of its modes
("Séances", "Cas cliniques", "Scénarios", each chosen by a click), with a
specialty selected, and while a search runs; its sort list "Tri" is used
by the pointer where it shows. Screenshots of each width go to the
artifacts folder."""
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
import test_frontdesk as fd  # noqa: E402
import session_fixture as sf  # noqa: E402
import pointer  # noqa: E402

WIDTHS = ((1280, 800), (1366, 768), (1600, 900))
PATIENTS = [("Garnier-Delacroix de la Villemarqué", "Marie-Louise-Amélie"), ("Lefèvre", "Jules"),
            ("Nguyen-Baptiste", "Anne-Sophie")]
SESSIONS = ["Bilan initial avant traitement orthodontique et contrôle des freins", "Contrôle trimestriel",
            "Prise de teinte pour la couronne céramique de la 21"]
CASE = "Classe II division 1 avec encombrement antérieur sévère"

# Each panel of the home page and its controls as laid out: where each one
# is, and what the pointer meets at its centre. A control inside a scrolled
# list may lie below the list's visible part (it is reached by scrolling)
# but never beside the panel.
PANELS = """
const out = [];
for (const col of document.querySelectorAll('.workspace .columns > .column')) {
  const c = col.getBoundingClientRect();
  const name = col.querySelector('.col-head h2')?.textContent.trim() || col.className;
  const controls = [...col.querySelectorAll('button, select, input, textarea, [role=button]')]
    .filter((e) => e.offsetWidth > 0 && e.offsetHeight > 0 && getComputedStyle(e).visibility !== 'hidden')
    .map((e) => {
      const r = e.getBoundingClientRect();
      const scroller = e.closest('.col-body, .patient-list, .spec-selector, .create-form');
      const v = scroller ? scroller.getBoundingClientRect() : c;
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      const seen = y >= Math.max(v.top, 0) && y <= Math.min(v.bottom, innerHeight) && x >= 0 && x <= innerWidth;
      const hit = seen ? document.elementFromPoint(x, y) : null;
      return {what: (e.getAttribute('aria-label') || e.title || e.textContent.trim() || e.placeholder || e.tagName).slice(0, 60),
              tag: e.tagName, left: r.left, right: r.right, top: r.top, bottom: r.bottom, scrolled: !!scroller,
              seen, reachable: !seen || (!!hit && (hit === e || e.contains(hit)))};
    });
  out.push({name, left: c.left, right: c.right, top: c.top, bottom: c.bottom, controls});
}
// The third column while its search (a specialty selected, a text typed) has not answered: its rows are not there yet.
const subline = document.querySelector('.workspace .column.col-c [data-testid=column-subline]');
return {innerWidth, panels: out, searching: !!subline && subline.textContent.trim() === 'Recherche…'};
"""


def shot(s, name):
    return fe.shot(s, name, "home-panels")


class HomePanelsAtLaptopWidths(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-home-panels-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = os.path.join(cls.home, "Appareil")
        cls.files = sf.make_gradient_photos(folder, [("c1.jpg", "#a04040", "2024:02:01 10:00:00"),
                                                     ("c2.jpg", "#40a040", "2024:02:01 10:01:00")], 640, 480)

    def fill(self, s):
        photos = []
        for i, (patient, title) in enumerate(zip(PATIENTS, SESSIONS)):
            if i == 0:
                photos = list(self.create_session_with_photos(s, patient, title, self.files).values())
                continue
            nom, prenom = patient
            pid = s.ok("patient_create", {"params": {"nom": nom, "prenom": prenom}})
            s.ok("session_create", {"params": {"patientId": pid, "title": title,
                                               "specialtyId": "ortho" if i % 2 else "proth"}})
        s.ok("clinical_case_create", {"params": {"title": CASE, "specialtyId": "ortho", "photoIds": photos}})

    def resize(self, s, width, height):
        s._request("POST", f"/session/{s.session_id}/window/rect", {"x": 0, "y": 0, "width": width, "height": height})
        wait_until(lambda: s.script("return innerWidth") == width, 10, 0.1, what=f"the window {width} px wide")

    def check_panels(self, s, state, width):
        """Every control of every panel inside it and reachable, once the third column's search has answered
        (its rows drawn) and the layout has settled."""
        last = {}

        def settled():
            m = last["m"] = s.script(PANELS)
            return m["innerWidth"] == width and len(m["panels"]) == 3 and not m["searching"] and not self.faults(m)
        try:
            wait_until(settled, 10, 0.2, what=f"the home panels at {width} px ({state})")
        except TimeoutError:
            m = last["m"]
            raise AssertionError(f"at {width} px ({state}): "
                                 f"{'the search never answered' if m['searching'] else self.faults(m) or m}") from None
        return last["m"]

    @staticmethod
    def faults(m):
        bad = []
        for p in m["panels"]:
            for c in p["controls"]:
                outside = c["left"] < p["left"] - 0.5 or c["right"] > p["right"] + 0.5 or (
                    not c["scrolled"] and (c["top"] < p["top"] - 0.5 or c["bottom"] > p["bottom"] + 0.5))
                if outside or not c["reachable"]:
                    bad.append(f"{c['what']!r} ({c['tag']}) x {c['left']:.0f}-{c['right']:.0f}, y {c['top']:.0f}-"
                               f"{c['bottom']:.0f} in the panel {p['name']!r} x {p['left']:.0f}-{p['right']:.0f}, "
                               f"y {p['top']:.0f}-{p['bottom']:.0f}{'' if c['reachable'] else ', covered'}")
        return bad

    def test_panels(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            fd.sign_in_new_catalog(p, self.catalog, lambda: self.fill(s))
            p.wait_text(SESSIONS[0])
            col_c = ".workspace .column.col-c"
            for width, height in WIDTHS:
                with self.subTest(f"{width} px"):
                    self.resize(s, width, height)
                    self.all_specialties_no_search(s, col_c)
                    # The third column in each mode, chosen with the pointer.
                    for mode in ("Séances", "Cas cliniques", "Scénarios"):
                        pointer.click(s, f"{col_c} .col-head button", mode)
                        wait_until(lambda: s.script("return [...document.querySelectorAll(arguments[0] + ' .col-head button.selected')]"
                                                    ".some(b => b.textContent.trim() === arguments[1])", col_c, mode),
                                   10, 0.1, what=f"the mode {mode}")
                        self.check_panels(s, mode, width)
                        # Its sort list is used where it shows (WebDriver's element click on an option
                        # chooses it as the list's own pop-up does).
                        pointer.hover(s, f"{col_c} select[aria-label=Tri]")
                        self.click_element(s, f"{col_c} select[aria-label=Tri] option:not(:checked)")
                    pointer.click(s, f"{col_c} .col-head button", "Séances")
                    shot(s, f"{width}-sessions")
                    # A specialty selected: the column shows it with its "×".
                    pointer.click(s, ".workspace .column.col-b .spec-row .spec-label", "Orthodontie")
                    pointer.wait_reachable(s, f"{col_c} button[title='Voir toutes spécialités']")
                    self.check_panels(s, "a specialty selected", width)
                    shot(s, f"{width}-specialty")
                    pointer.click(s, f"{col_c} button[title='Voir toutes spécialités']")
                    # A search under way: its clear button.
                    search = f"{col_c} input[aria-label='Rechercher…']"
                    pointer.click(s, search)
                    s._request("POST", f"/session/{s.session_id}/element/{self.element(s, search)}/value", {"text": "Garnier"})
                    pointer.wait_reachable(s, f"{col_c} button[title='Effacer la recherche']")
                    self.check_panels(s, "a search", width)
                    pointer.click(s, f"{col_c} button[title='Effacer la recherche']")
                    wait_until(lambda: not s.script("return !!document.querySelector(arguments[0])",
                                                    f"{col_c} button[title='Effacer la recherche']"), 10, 0.1,
                               what="the search cleared")
                    self.patients_panel(s, width)
            self.assert_clean_log(s.log_text())

    def patients_panel(self, s, width):
        """The patients panel's other states: the long-named patient's row renamed and put in the trash
        (both asked, then cancelled), and the creation form opened from a search that finds nobody."""
        row = f".workspace .column.col-a .patient-row[data-patient-id='{self.patient}']"
        pointer.click(s, f"{row} button[title='Renommer ce patient']")
        pointer.wait_reachable(s, ".patient-row.editing button[title='Annuler (Échap)']")
        self.check_panels(s, "a patient renamed", width)
        pointer.click(s, ".patient-row.editing button[title='Annuler (Échap)']")
        pointer.click(s, f"{row} button[title='Supprimer ce patient']")
        pointer.wait_reachable(s, ".patient-row.confirming button", "Effacement immédiat")
        self.check_panels(s, "a patient to put in the trash", width)
        pointer.click(s, ".patient-row.confirming button", "Effacement immédiat")
        pointer.wait_reachable(s, ".patient-row.confirming button", "Effacer définitivement")
        self.check_panels(s, "a patient to erase", width)
        pointer.click(s, ".patient-row.confirming button", "Retour")
        pointer.click(s, ".patient-row.confirming button", "Annuler")
        pointer.wait_reachable(s, f"{row} button[title='Supprimer ce patient']")
        pointer.click(s, "#patients-search")
        s._request("POST", f"/session/{s.session_id}/element/{self.element(s, '#patients-search')}/value",
                   {"text": "Dubois-Marchand de Saint-Exupéry Marie-Hélène"})
        pointer.click(s, ".workspace .column.col-a button.create-from-search")
        pointer.wait_reachable(s, ".workspace .column.col-a .create-form button", "Annuler")
        self.check_panels(s, "the creation form", width)
        shot(s, f"{width}-creation-form")
        pointer.click(s, ".workspace .column.col-a .create-form button", "Annuler")
        pointer.click(s, ".workspace .column.col-a .search-field button[aria-label=Effacer]")
        wait_until(lambda: s.script("return document.querySelector('#patients-search').value") == "", 10, 0.1,
                   what="the patients search cleared")

    @staticmethod
    def all_specialties_no_search(s, col_c):
        """The panels as they open (a width that failed may leave a form, a search or a specialty behind)."""
        if s.script("return !!document.querySelector('.workspace .create-form')"):
            pointer.click(s, ".workspace .column.col-a .create-form button", "Annuler")
        if s.script("return !!document.querySelector('.workspace .column.col-a .search-field button[aria-label=Effacer]')"):
            pointer.click(s, ".workspace .column.col-a .search-field button[aria-label=Effacer]")
        for title in ("Effacer la recherche", "Voir toutes spécialités"):
            css = f"{col_c} button[title='{title}']"
            if s.script("return !!document.querySelector(arguments[0])", css):
                pointer.click(s, css)
                wait_until(lambda: not s.script("return !!document.querySelector(arguments[0])", css), 10, 0.1,
                           what=f"{title!r} done")

    @staticmethod
    def element(s, css):
        """The WebDriver reference of the element `css`."""
        found = s.script("return document.querySelector(arguments[0])", css)
        if not found:
            raise AssertionError(f"no {css}")
        return next(iter(found.values()))

    def click_element(self, s, css):
        s._request("POST", f"/session/{s.session_id}/element/{self.element(s, css)}/click", {})


if __name__ == "__main__":
    missing = [t for t in ("convert", "exiftool", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_home_panels: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
