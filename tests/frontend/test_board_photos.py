#!/usr/bin/env python3
"""A composite board back to its photos, in the real window.

A patient has a session of three photos and, in "Planches patient", a board
made of them. On the board the viewer offers "Photos de la planche (3)": the
library then holds those three photos alone, all selected and side by side,
under the banner "Photos de la planche (3) — toutes sélectionnées" and the
header "Photos de la planche". On the edition tab the strip pins the board
first; its close button brings the session back with the board selected.
A double click on the board shows its photos again; one of them opened in
its own session offers "Revenir aux photos de la planche", which comes back
to them. Delete there asks "Supprimer la planche ?" and sends the board
alone to the trash."""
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
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
import pointer  # noqa: E402

PATIENT = ("Garnier", "Lou")
TITLE = "Bilan initial"
BOARDS = "Planches patient"
PHOTOS = [("s1.jpg", "#c03030", "2024:02:01 10:00:00"), ("s2.jpg", "#30c030", "2024:02:01 10:01:00"),
          ("s3.jpg", "#3030c0", "2024:02:01 10:02:00")]


def shot(s, name):
    return fe.shot(s, name, "board-photos")


class BoardPhotosInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-board-photos-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = os.path.join(cls.home, "Appareil")
        cls.files = sf.make_gradient_photos(folder, PHOTOS, 800, 600)
        cls.board_file = os.path.join(folder, "Planche-Garnier_Lou-01-02-2024_10-05-00.jpg")
        subprocess.run(["convert", "-size", "1200x600", "xc:#c03030", "(", "-size", "400x600", "xc:#30c030", ")",
                        "-geometry", "+400+0", "-composite", "(", "-size", "400x600", "xc:#3030c0", ")", "-geometry",
                        "+800+0", "-composite", cls.board_file], check=True)

    def fill(self, s):
        ids = self.create_session_with_photos(s, PATIENT, TITLE, self.files)
        self.sources = [ids[n] for n, _, _ in PHOTOS]
        self.boards, self.board = self.create_board(s, BOARDS, self.board_file, self.sources)

    def tab(self, s):
        return s.script("return [...document.querySelectorAll('[role=tab]')].find(t => t.getAttribute('aria-selected') === 'true')"
                        "?.textContent.trim()")

    def tiles(self, s):
        return s.script("return [...document.querySelectorAll('.lib-tile .fs-item[data-photo-id]')].map(e => e.dataset.photoId)")

    def wait_board_photos(self, s, p, ed):
        """The library on the board's three photos, all selected, side by side."""
        wait_until(lambda: self.tab(s) == "Bibliothèque", 20, 0.1, what="the library tab")
        p.wait_text("Photos de la planche (3) — toutes sélectionnées")
        wait_until(lambda: sorted(self.tiles(s)) == sorted(self.sources), 40, 0.2, what="the board's three tiles")
        wait_until(lambda: sorted(ed.items_with("fs-selected")) == sorted(self.sources), 20, 0.1,
                   what="the three photos selected")
        wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=multi-pane]').length") == 3, 20, 0.1,
                   what="the three photos side by side")
        self.assertEqual(s.script("return document.querySelector('.se-header .se-title').textContent"),
                         "Photos de la planche")

    def test_board_photos(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, BOARDS, self.board)

            with self.subTest("the viewer's \"Photos de la planche (3)\" shows the board's photos"):
                pointer.wait_reachable(s, "button.se-board-photos", "Photos de la planche (3)")
                self.assertEqual(s.script("return document.querySelector('button.se-board-photos').title"),
                                 "Afficher les photos qui composent cette planche, pour les revoir ou refaire la planche")
                pointer.click(s, "button.se-board-photos")
                self.wait_board_photos(s, p, ed)
                shot(s, "01-board-photos")

            with self.subTest("the strip pins the board; its close button brings the session back"):
                pointer.click(s, "[role=tab]", "Édition")
                wait_until(lambda: s.script("return !!document.querySelector('.fs-board-item')"), 20, 0.1,
                           what="the pinned board")
                self.assertEqual(s.script("return document.querySelector('.fs-board-item .fs-tag').textContent"), "PLANCHE")
                self.assertEqual(sorted(ed.strip()), sorted(self.sources))
                # Another click, then the pinned board selects all its photos again.
                ed.click_item(self.sources[1])
                wait_until(lambda: ed.items_with("fs-selected") == [], 10, 0.1, what="the selection changed")
                pointer.click(s, ".fs-board-item")
                wait_until(lambda: sorted(ed.items_with("fs-selected")) == sorted(self.sources), 10, 0.1,
                           what="all three selected again")
                shot(s, "02-pinned-board")
                pointer.click(s, ".fs-board-item button[title='Fermer la planche et revenir à la séance']")
                wait_until(lambda: ed.strip() == [self.board], 20, 0.1, what="the session's strip again")
                ed.wait_current(self.board)
                self.assertEqual(self.tab(s), "Édition")
                self.assertFalse(s.script("return !!document.querySelector('.fs-board-item')"))
                self.assertEqual(s.script("return document.querySelector('.se-header .se-title').textContent"), BOARDS)

            with self.subTest("a double click on the board, a photo opened in its session, and the way back"):
                s.script("document.querySelector(`.fs-item[data-photo-id='${arguments[0]}']`)"
                         ".dispatchEvent(new MouseEvent('dblclick', {bubbles: true, cancelable: true}))", self.board)
                self.wait_board_photos(s, p, ed)
                pointer.click(s, ".lib-pane-head button", "Ouvrir la séance")
                wait_until(lambda: s.script("return document.querySelector('[data-testid=session-editor]')?.dataset.sessionId")
                           == self.session, 40, 0.2, what="the photo's own session")
                pointer.wait_reachable(s, "button.se-return", "Revenir aux photos de la planche")
                shot(s, "03-source-session")
                pointer.click(s, "button.se-return")
                wait_until(lambda: s.script("return document.querySelector('[data-testid=session-editor]')?.dataset.sessionId")
                           == self.boards, 40, 0.2, what="back to the board's session")
                self.wait_board_photos(s, p, ed)

            with self.subTest("Delete on the board's photos asks, then trashes the board alone"):
                ed.key("Delete")
                p.wait_text("Supprimer la planche ?")
                p.wait_text("La planche part dans la corbeille (restaurable 30 jours).")
                p.wait_text("Les photos qui la composent ne sont pas supprimées.")
                pointer.click(s, "[role=alertdialog] button, [role=dialog] button", "Supprimer la planche")
                p.wait_text("Aucune photo dans cette séance", 30)
                deleted = dict(self.query("SELECT id, deleted_at IS NOT NULL FROM photos WHERE id IN (?, ?, ?, ?)",
                                          self.board, *self.sources))
                self.assertEqual(deleted, {self.board: 1, **{x: 0 for x in self.sources}})

            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "exiftool", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_board_photos: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
