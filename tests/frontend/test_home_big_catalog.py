#!/usr/bin/env python3
"""A large practice's catalog in the real window: 10,000 patients (and as
many sessions, written straight into the catalog by tests/tools/big_catalog.py
while the new catalog is open) open to the home page; the patients search
finds a name typed without its accents; the patient opens; a session
folder that cannot be opened is named in a toast; the user menu opened by hovering stays open on a click of
the name and closes when an entry is chosen."""
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import big_catalog  # noqa: E402
import test_frontend as fe  # noqa: E402
from test_frontdesk import mock_without_terms, sign_in_new_catalog  # noqa: E402

PATIENTS = 10000


def shot(s, name):
    return fe.shot(s, name, "bigcatalog")


class BigCatalog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mock = mock_without_terms()
        cls.home = tempfile.mkdtemp(prefix="ostrel-big-home-")
        fe.write_central_override(cls.home, cls.mock.url)
        cls.catalog = os.path.join(cls.home, "Catalogue")

    @classmethod
    def tearDownClass(cls):
        cls.mock.stop()
        if not os.environ.get("OSTREL_E2E_KEEP_HOME"):
            shutil.rmtree(cls.home, ignore_errors=True)

    def test_home_page_over_ten_thousand_patients(self):
        pid, nom, prenom = big_catalog.accent_patient()
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            sign_in_new_catalog(p, self.catalog, fill=lambda: big_catalog.fill(
                os.path.join(self.catalog, "catalog.db"), patients=PATIENTS, sessions=PATIENTS, photos=0))
            # The home page lists every patient (the accented one besides).
            p.wait_text(f"{PATIENTS + 1} patients", 120)
            wait_until(lambda: s.script("return document.querySelectorAll('.patient-row').length") > 0, 60,
                       what="the first rows")
            # Only what is on screen is drawn, not 10,001 rows.
            self.assertLess(s.script("return document.querySelectorAll('.patient-row').length"), 100)
            # The cards are enriched after the list is drawn, every patient once.
            wait_until(lambda: "[perf] accueil : patients" in s.log_text(), 300, 0.5, what="the enrichment")
            line = [l for l in s.log_text().splitlines() if "[perf] accueil : patients" in l][-1]
            perf = json.loads(line.split(" | ", 1)[1])
            self.assertEqual((perf["patients"], perf["relus"], perf["commandes"]), (PATIENTS + 1, PATIENTS + 1, 2 * PATIENTS + 4))
            badges = "return [...document.querySelectorAll('.patient-row .badge-count')].map(b => b.textContent)"
            wait_until(lambda: "…" not in s.script(badges), 10, what="the enriched rows")
            # Scrolled to the end, the last rows are drawn in place of the first ones.
            first_ids = "return [...document.querySelectorAll('.patient-row')].map(r => r.dataset.patientId)"
            top = s.script(first_ids)
            s.script("const l = document.querySelector('[data-testid=patient-list]'); l.scrollTop = l.scrollHeight")
            wait_until(lambda: not set(s.script(first_ids)) & set(top), 20, what="the last rows")
            self.assertLess(len(s.script(first_ids)), 100)
            wait_until(lambda: "…" not in s.script(badges), 10, what="the enriched last rows")
            # A silent reload after an outside change reads no card again.
            before = s.log_text().count("[perf] accueil : patients")
            s.script("window.dispatchEvent(new CustomEvent('catalog:sync-applied', {detail: null}))")
            wait_until(lambda: s.log_text().count("[perf] accueil : patients") > before, 120, 0.2, what="the silent reload")
            line = [l for l in s.log_text().splitlines() if "[perf] accueil : patients" in l][-1]
            self.assertEqual(json.loads(line.split(" | ", 1)[1])["relus"], 0)
            s.script("document.querySelector('[data-testid=patient-list]').scrollTop = 0")
            # The sessions of every specialty, in the third column.
            wait_until(lambda: s.script("return document.querySelectorAll('.col-c li, .entries li').length") > 0, 60,
                       what="the sessions of the third column")
            shot(s, "01-home")

            # The home search is answered in the page from the lists it holds,
            # with the back end's own answer: the same count for every query.
            subline = "return document.querySelector('[data-testid=column-subline]')"
            for q in ["berenice", "Ségolène-Àlvarez", "bilan ortho", "zz nope", "e", "alv seg"]:
                answer = s.ok("home_search", {"query": q, "specialtyId": None, "limit": 20})
                total = sum(g["total"] for g in answer.values())
                want = f"{total} résultat{'s' if total > 1 else ''} pour « {q.strip()} »"

                def answered():
                    # Typed again while the page's lists are still being folded (the back end answers then).
                    if s.script(subline + ".getAttribute('data-answered-by')") == "back-end":
                        p.type("[aria-label='Rechercher…']", q)
                    return (s.script(subline + ".textContent") == want and
                            s.script(subline + ".getAttribute('data-answered-by')") == "page")
                p.type("[aria-label='Rechercher…']", q)
                try:
                    wait_until(answered, 60, 0.3, what=f"the page's answer to {q!r}")
                except TimeoutError:
                    raise AssertionError(f"{q!r}: the column reads {s.script(subline + '.textContent')!r} "
                                         f"({s.script(subline + '.dataset.answeredBy')}), the back end {want!r}") from None
            s.set_value("[aria-label='Rechercher…']", "")

            # The accent-free search finds "Bérénice-Àlvarez Ségolène".
            p.type("#patients-search", "segolene berenice")
            wait_until(lambda: s.script("return [...document.querySelectorAll('.patient-row .patient-name')]"
                                        ".map(e => e.textContent).join('|')") == f"{nom} {prenom}", 20,
                       what="the accent-free search")
            p.wait_text(f"1 sur {PATIENTS + 1}")
            shot(s, "02-search")

            fe.FirstRunAndDeepLink.click_css(s, f".patient-row[data-patient-id='{pid}']")
            wait_until(lambda: s.script("const h=document.querySelector('[data-testid=patient-name]');"
                                        "return h && h.textContent === arguments[0]", f"{nom} {prenom}"), 30,
                       what="the patient page")
            p.wait_text("Bilan ortho")
            shot(s, "03-patient")

            # A folder that cannot be opened (here: never made, the rows were
            # written straight into the catalog) is named in a toast, not only
            # in the log. (An opener that finds no file manager is the sessions
            # tests' FolderOpener case.)
            fe.FirstRunAndDeepLink.click_css(s, "button[title='Ouvrir le dossier de la séance']")
            p.wait_text("Impossible d'ouvrir le dossier de la séance", 20)
            p.wait_text(os.path.join("patients", pid, "sessions", "bs-accent"), 5)
            shot(s, "04-folder-toast")

            # The user menu: opened by hovering, kept by a click on the name, closed by a choice.
            s.script("document.querySelector('.user-menu').dispatchEvent(new MouseEvent('mouseover', {bubbles: true}))")
            wait_until(lambda: s.script("return !!document.querySelector('.user-menu .menu')"), 10, what="the menu on hover")
            s.script("document.querySelector('.user-button').click()")
            self.assertTrue(s.script("return !!document.querySelector('.user-menu .menu')"))
            s.script("[...document.querySelectorAll('.user-menu .menu button')].find(b => b.textContent.includes('Corbeille')).click()")
            p.wait_text("La corbeille est vide.", 20)
            self.assertFalse(s.script("return !!document.querySelector('.user-menu .menu')"))

            this_run = s.log_text()
            self.assertNotIn("[unhandledrejection]", this_run)
            self.assertNotIn("[window.onerror]", this_run)


if __name__ == "__main__":
    fe.main()
