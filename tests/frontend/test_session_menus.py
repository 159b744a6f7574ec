#!/usr/bin/env python3
"""The session screen's menus in the real window, reached as a user reaches
them: with the mouse, each entry hit-tested first (an entry clipped by the
header or covered by another element is not reachable).

- The header's "Partager" menu opens on hover above the viewer and every
  entry is reachable: "Envoyer au laboratoire" opens the laboratory panel,
  "Afficher sur une tablette" the pairing dialog, "Exporter" the export
  screen with the photo shown.
- The specialty chip's quick session ("Bilan ortho") renames the session,
  sets its specialty and its scenario in one pick.
- A photo's menus: the viewer's "Copier" and its "Image originale" put the
  camera's file on the clipboard; the strip's "Créer un cas clinique" files
  a case of the photos shown; its "Tout supprimer" asks, then sends every
  photo of the session to the trash."""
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
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
import pointer  # noqa: E402

PATIENT = ("Lefèvre", "Jules")
TITLE = "Contrôle trimestriel"
PHOTOS = [("m1.jpg", "#b04030", "2024:05:02 09:01:00"), ("m2.jpg", "#30a050", "2024:05:02 09:02:00"),
          ("m3.jpg", "#3050b0", "2024:05:02 09:03:00")]


def shot(s, name):
    return fe.shot(s, name, "menus")


class SessionMenusInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-menus-home-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = sf.make_gradient_photos(os.path.join(cls.home, "Appareil"), PHOTOS, 900, 600)

    def fill(self, s):
        ids = self.create_session_with_photos(s, PATIENT, TITLE, self.files)
        self.m1, self.m2, self.m3 = (ids[n] for n, _, _ in PHOTOS)

    def share(self, s, entry):
        """Hovers "Partager", then clicks `entry` of its menu."""
        pointer.hover(s, "button.se-share")
        pointer.wait_reachable(s, "[data-testid=share-menu] [role=menuitem]", entry)
        pointer.click(s, "[data-testid=share-menu] [role=menuitem]", entry)

    def test_menus(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, TITLE, self.m1)

            with self.subTest("the share menu shows whole over the viewer, each entry reachable"):
                pointer.hover(s, "button.se-share")
                entries = ["Exporter", "Afficher sur une tablette", "Envoyer au laboratoire"]
                for entry in entries:
                    pointer.wait_reachable(s, "[data-testid=share-menu] [role=menuitem]", entry)
                menu = s.script("const m = document.querySelector('[data-testid=share-menu]').getBoundingClientRect();"
                                "const h = document.querySelector('.se-header').getBoundingClientRect();"
                                "return {top: m.top, bottom: m.bottom, header: h.bottom}")
                self.assertGreater(menu["bottom"], menu["header"], menu)
                shot(s, "01-share-menu")
                # The menu closes once the pointer has left it.
                pointer.hover(s, "[data-testid=viewer]")
                wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=share-menu]')"), 5, 0.05,
                           what="the share menu closed after the pointer left")

                self.share(s, "Envoyer au laboratoire")
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=lab-panel]')"), 20, 0.1,
                           what="the laboratory panel")
                p.wait_text("1 photo")
                pointer.click(s, "[data-testid=lab-panel] button[aria-label=Fermer]")
                wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=lab-panel]')"), 20, 0.1,
                           what="the laboratory panel closed")

                self.share(s, "Afficher sur une tablette")
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=pairing-dialog]')"), 20, 0.1,
                           what="the tablet pairing dialog")
                pointer.click(s, "[data-testid=pairing-dialog] button", "Fermer")
                wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=pairing-dialog]')"), 20,
                           0.1, what="the pairing dialog closed")

                self.share(s, "Exporter")
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=export-page]')"), 30, 0.1,
                           what="the export screen")
                p.wait_text("1 photo")
                pointer.click(s, ".exp-toolbar button", "Retour")
                wait_until(lambda: s.script("const r = document.querySelector('[data-testid=session-editor]');"
                                            "return !!r && r.getAttribute('data-loading') !== 'true'"), 40, 0.1,
                           what="back on the session screen")
                ed.wait_current(self.m1, 30)

            with self.subTest("the quick session: title, specialty and scenario in one pick"):
                pointer.click(s, ".se-header button.se-spec")
                pointer.wait_reachable(s, "[data-testid=session-specialty-menu] button", "Bilan ortho")
                shot(s, "02-quick-session")
                pointer.click(s, "[data-testid=session-specialty-menu] button", "Bilan ortho")
                wait_until(lambda: self.query("SELECT title, scenario_id FROM sessions WHERE id = ?", self.session)
                           == [("Bilan ortho", "scn_ortho_ol_debut")], 20, 0.2, what="the session renamed with its scenario")
                specialty = self.query("SELECT sp.label FROM sessions s JOIN specialities sp ON sp.id = s.specialty_id"
                                       " WHERE s.id = ?", self.session)
                self.assertEqual(specialty, [("Orthodontie",)])
                wait_until(lambda: s.script("return document.querySelector('.se-header .se-title').textContent") == "Bilan ortho",
                           10, 0.1, what="the header's new title")
                self.assertEqual(s.script("return document.querySelector('.se-header .se-spec').textContent"), "Orthodontie")

            with self.subTest("the viewer's \"Copier\" puts the camera's file on the clipboard"):
                ed.wait_drawn(self.m1, timeout=40)
                pointer.open_menu_at(s, "[data-testid=viewer]")
                pointer.hover(s, ".vw-menu [role=menuitem]", "Copier")
                p.watch_text("Image copiée")
                pointer.click(s, ".vw-submenu [role=menuitem]", "Image originale")
                p.wait_seen("Image copiée", timeout=60)
                env = dict(os.environ, DISPLAY=s.xvfb.display)
                uris = subprocess.run(["xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o"], env=env,
                                      capture_output=True, timeout=20).stdout.decode().split()
                self.assertEqual(len([u for u in uris if u.startswith("file://")]), 1, uris)

            with self.subTest("the strip's \"Créer un cas clinique\" files the photos shown"):
                ed.click_item(self.m2, ctrl=True)
                wait_until(lambda: len(ed.items_with("fs-multi")) == 2, 10, 0.1, what="two photos in the multi-view")
                pointer.open_menu_at(s, f".fs-item[data-photo-id='{self.m2}']")
                pointer.click(s, ".fs-menu [role=menuitem]", "Créer un cas clinique")
                p.wait_text("Nouveau cas clinique")
                se.Screen(s).type_replacing("#case-title", "Contention 21", then="")
                pointer.click(s, "[role=dialog] button", "Créer le cas")
                p.wait_seen("Cas clinique « Contention 21 » créé", timeout=30)
                cases = s.ok("clinical_case_list", {})
                self.assertEqual([c["title"] for c in cases], ["Contention 21"])
                case = s.ok("clinical_case_get", {"caseId": cases[0]["id"]})
                self.assertEqual(sorted(case["photoIds"]), sorted([self.m1, self.m2]))

            with self.subTest("the strip's \"Tout supprimer\" asks, then empties the session"):
                pointer.open_menu_at(s, f".fs-item[data-photo-id='{self.m3}']")
                pointer.click(s, ".fs-menu [role=menuitem]", "Tout supprimer")
                p.wait_text("TOUTES LES IMAGES de cette séance")
                p.wait_text("3 photos vont être supprimées")
                shot(s, "03-delete-all")
                pointer.click(s, "[role=alertdialog] button, [role=dialog] button", "Tout supprimer")
                p.wait_text("Aucune photo dans cette séance", 30)
                self.assertEqual(self.query("SELECT COUNT(*) FROM photos WHERE session_id = ? AND deleted_at IS NULL",
                                            self.session), [(0,)])

            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "exiftool", "xclip", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_session_menus: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
