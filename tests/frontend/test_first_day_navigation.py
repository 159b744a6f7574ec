#!/usr/bin/env python3
"""A practice's first day around the session screen, in the real window.

- "Quoi de neuf" waits for the catalog wizard to end (it never covers it),
  then shows on the home page; closing it counts as seen: after a restart it
  does not come back.
- A session opened from the home page's search: its header reads the patient
  as the home row and the patient page do ("Martin Sophie", initials "SM":
  first name then last name), and "Retour à la
  liste des séances" leads back to the home page, never to an empty patient
  page.
- The same session opened from the patient page: the same name and initials
  in the header, and the back button leads to that patient's page."""
import os
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402

PATIENT = ("Martin", "Sophie")
TITLE = "Bilan de départ"
NEWS = "Quoi de neuf dans Ostrel 0.15.1"
EMPTY_PATIENT_PAGE = "Aucun patient sélectionné"


def shot(s, name):
    return fe.shot(s, name, "first-day-navigation")


class Navigation:
    """Mixin: the patient's session, the header and the toast as the user sees them."""

    def fill(self, s):
        self.create_session(s, PATIENT, TITLE)

    def header(self, s):
        return s.script("const n = document.querySelector('.se-header .se-patient');"
                        "const a = document.querySelector('.se-header .avatar, .se-header [data-testid=patient-avatar]');"
                        "return n ? {name: n.innerText.trim(), initials: a ? a.innerText.trim() : null} : null")

    def news_shown(self, s):
        return NEWS in s.script("return document.querySelector('.toaster').innerText")

    def back(self, s):
        se.Screen(s).button_titled("Retour à la liste des séances")
        wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=session-editor]')"), 20, 0.1,
                   what="the session screen left")


class NewsAfterTheWizard(Navigation, sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-first-day-news-"

    def test_the_news_waits_for_the_wizard_and_closing_it_counts_as_seen(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            p.wait_text("Connexion Praticien", 40)
            p.type("#login-email", fe.EMAIL)
            p.type("#login-password", fe.PASSWORD)
            p.click_button("Se connecter")
            p.wait_text("Voulez-vous sauvegarder ces identifiants ?", 60)
            p.click_button("Oui, sauvegarder")
            p.wait_text("Bienvenue dans Ostrel !", 60)
            time.sleep(1.0)
            self.assertFalse(self.news_shown(s), "the news toast covers the wizard")
            shot(s, "01-wizard-without-news")
            p.click_button("Commencer")
            p.type("#catalog-folder", self.catalog)
            p.click_button("Créer le catalogue")
            p.wait_text("Catalogue créé avec succès !", 60)
            self.assertFalse(self.news_shown(s), "the news toast covers the wizard")
            p.click_button("Commencer à utiliser Ostrel")
            p.wait_text("Gestion des patients", 60)
            p.wait_text(NEWS, 20)
            shot(s, "02-news-on-the-home-page")
            fe.FirstRunAndDeepLink.click_css(s, ".toaster button[aria-label=Fermer]")
            wait_until(lambda: not self.news_shown(s), 10, 0.1, what="the toast closed")
            self.assert_clean_log(s.log_text())

        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            p.wait_text("Gestion des patients", 60)
            time.sleep(2.0)
            self.assertFalse(self.news_shown(s), "the closed news toast came back after a restart")


class BackButtonAndThePatientsName(Navigation, sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-first-day-back-"

    def test_back_to_where_the_session_was_opened_with_the_same_name(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            with self.subTest("opened from the home page's search, back to the home page"):
                p.type("[aria-label='Rechercher…']", "martin bilan")
                p.wait_text("1 résultat pour « martin bilan »")
                fe.FirstRunAndDeepLink.click_css(s, "[data-testid=home-search-results] li.entry")
                wait_until(lambda: s.script("const r = document.querySelector('[data-testid=session-editor]');"
                                            "return !!r && r.getAttribute('data-loading') !== 'true'"), 40, 0.2,
                           what="the session screen from the search")
                self.assert_header(s)
                shot(s, "03-opened-from-the-search")
                self.back(s)
                p.wait_text("Gestion des patients", 20)
                self.assertNotIn(EMPTY_PATIENT_PAGE, p.text())
                shot(s, "04-back-on-the-home-page")

            with self.subTest("opened from the patient page, back to that patient"):
                if not s.script("return !!document.querySelector('.patient-row')"):
                    s.script("document.querySelector('.topbar button[title=Retour]')?.click()")
                fe.FirstRunAndDeepLink.click_css(s, f".patient-row[data-patient-id='{self.patient}']")
                p.wait_text(TITLE)
                se.open_session(s, p, TITLE)
                self.assert_header(s)
                self.back(s)
                p.wait_text(TITLE, 20)
                self.assertNotIn(EMPTY_PATIENT_PAGE, p.text())
                self.assertTrue(s.script("return !!document.querySelector('.session-row')"))
                shot(s, "05-back-on-the-patient-page")
            self.assert_clean_log(s.log_text())

    def assert_header(self, s):
        try:
            wait_until(lambda: self.header(s) == {"name": "Martin Sophie", "initials": "SM"}, 10, 0.1,
                       what="the header's name")
        except TimeoutError:
            raise AssertionError(f"the header reads {self.header(s)}") from None


if __name__ == "__main__":
    missing = [t for t in ("Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_first_day_navigation: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
