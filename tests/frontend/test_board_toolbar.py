#!/usr/bin/env python3
"""The menus that open on hover, in the real window at a laptop's width
(1280 x 800), reached with the mouse as a user reaches them: a click on a
menu's button never closes what the pointer passing over it has just opened.

- The top bar's user menu: hovered, then clicked, it stays open once the
  pointer has left it; its "Corbeille" opens the trash.
- The board editor (two photos of the library's composition band placed on
  a board): every toolbar group folded into a button at this width opens on
  a click and stays open once the pointer has left it, its first control
  reachable; a second click closes it. In "Format de sortie ▾" an output
  format of another group is chosen by a click on its entry, the board is
  saved with "Enregistrer la planche", and the board filed in the patient's
  "Planches patient" session has that format's size, not the default one.
Screenshots go to the artifacts folder."""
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
import test_frontdesk as fd  # noqa: E402
import session_fixture as sf  # noqa: E402
import pointer  # noqa: E402
import test_documents as docs  # noqa: E402

# Longer than the menus' close delays (120 to 220 ms) with room for a busy page.
AFTER_LEAVE_S = 0.8


def shot(s, name):
    return fe.shot(s, name, "board-toolbar")


def present(s, css):
    return s.script("return !!document.querySelector(arguments[0])", css)


def element(s, css, text=None):
    """The WebDriver reference of the first element of `css` whose trimmed text starts with `text`."""
    found = s.script("return [...document.querySelectorAll(arguments[0])]"
                     ".find(e => arguments[1] === null || e.textContent.trim().startsWith(arguments[1])) || null",
                     css, text)
    if not found:
        raise AssertionError(f"no {css} {text!r}")
    return next(iter(found.values()))


class HoverMenusAtLaptopWidth(sf.RedAndBlueOnABoard, unittest.TestCase):
    HOME_PREFIX = "ostrel-board-toolbar-"

    def leave_to(self, s, css):
        """The pointer moved away onto `css`, and long enough for a menu it held by hovering to close."""
        pointer.hover(s, css)
        time.sleep(AFTER_LEAVE_S)

    def folded_groups(self, s):
        return s.script("return [...document.querySelectorAll('[data-testid=board-view] .board-fold')]"
                        ".map(f => ({id: f.dataset.group, label: f.querySelector('button').textContent.trim()}))")

    def panel_css(self, group):
        return f"[data-testid=board-view] .board-fold[data-group='{group}'] .board-fold-panel"

    def test_hover_menus(self):
        with Session(fe.BINARY, home=self.home, screen=(1280, 800)) as s:
            p = fe.Page(s)
            fd.sign_in_new_catalog(p, self.catalog, lambda: self.fill(s))
            red, blue = self.ids["IMG_RED.jpg"], self.ids["IMG_BLUE.jpg"]
            self.assertEqual(s.script("return innerWidth"), 1280)

            with self.subTest("the user menu, hovered then clicked, stays open"):
                pointer.hover(s, ".topbar .user-button")
                pointer.wait_reachable(s, ".topbar .user-menu [role=menuitem]", "Corbeille")
                pointer.click(s, ".topbar .user-button")
                self.leave_to(s, "h1")
                self.assertTrue(present(s, ".topbar .user-menu [role=menu]"), "the user menu closed by its click")
                shot(s, "01-user-menu")
                pointer.click(s, ".topbar .user-menu [role=menuitem]", "Corbeille")
                wait_until(lambda: not present(s, ".topbar .user-menu [role=menu]"), 10, 0.1,
                           what="the user menu closed by its entry")
                p.wait_text("Corbeille")
                pointer.click(s, ".topbar button[aria-label=Retour]")
                p.wait_text("Ouvrir la bibliothèque")

            # The board editor, from the library's composition band.
            pointer.click(s, "button", "Ouvrir la bibliothèque")
            wait_until(lambda: s.script("return document.querySelectorAll('.lib-tile .fs-item[data-photo-id]').length")
                       >= 2, 40, 0.2, what="the library's tiles")
            self.band_add(s, red)
            self.band_add(s, blue)
            # The toolbar as the page first lays it out, before any frame or script can see it.
            s.script("window.__firstToolbar = null;"
                     "const seen = new MutationObserver(() => {"
                     "  const t = document.querySelector('[data-testid=board-view] .board-toolbar');"
                     "  if (!t) return;"
                     "  window.__firstToolbar = {height: t.offsetHeight, folds: t.querySelectorAll('.board-fold').length};"
                     "  seen.disconnect();"
                     "});"
                     "seen.observe(document.body, {childList: true, subtree: true});")
            pointer.click(s, "[data-testid=case-band] button", "Planche")
            wait_until(lambda: present(s, "[data-testid=board-view]"), 30, 0.1, what="the board editor")
            with self.subTest("the editor opens with its toolbar folded as it stays"):
                # Drawn unfolded first, the toolbar took several rows and the tray moved up under
                # the pointer once it folded: a click aimed at "Placer automatiquement" then chose a photo.
                settled = s.script("const t = document.querySelector('[data-testid=board-view] .board-toolbar');"
                                   "return {height: t.offsetHeight, folds: t.querySelectorAll('.board-fold').length}")
                self.assertEqual(s.script("return window.__firstToolbar"), settled)
            pointer.click(s, "[data-testid=board-view] button", "Placer automatiquement")
            wait_until(lambda: s.script("return [...document.querySelectorAll('.board-cell')].map(c => c.dataset.photoId)")
                       == [red, blue], 20, 0.1, what="both cells filled in order")

            folded = self.folded_groups(s)
            self.assertIn("format", [g["id"] for g in folded], f"the output format is folded at 1280 px: {folded}")
            shot(s, "02-board-toolbar")

            with self.subTest("each folded group opens on a click and stays open"):
                for g in folded:
                    button = f"[data-testid=board-view] .board-fold[data-group='{g['id']}'] > button"
                    pointer.click(s, button)
                    self.leave_to(s, ".board-cell")
                    self.assertTrue(present(s, self.panel_css(g["id"])), f"{g['label']} closed by its click")
                    panel = self.panel_css(g["id"])
                    first = pointer.wait_reachable(s, ", ".join(f"{panel} {c}:not(:disabled)" for c in ("button", "select", "input")))
                    self.assertTrue(first["reachable"], first)
                    pointer.click(s, button)
                    wait_until(lambda: not present(s, self.panel_css(g["id"])), 10, 0.1,
                               what=f"{g['label']} closed by a second click")

            with self.subTest("an output format chosen in the list is the board's"):
                presets = s.ok("output_preset_list")
                pointer.click(s, "[data-testid=board-view] .board-fold[data-group=format] > button")
                select = f"{self.panel_css('format')} select"
                pointer.wait_reachable(s, select)
                # The panel opened by the click holds while the pointer goes to the list and away.
                pointer.hover(s, select)
                self.leave_to(s, ".board-cell")
                self.assertTrue(present(s, select), "the format list closed under the pointer")
                wait_until(lambda: s.script("return document.querySelectorAll(arguments[0] + ' option').length", select)
                           >= len(presets), 20, 0.1, what="the output formats listed")
                # A format of another group and shape than the one the board has.
                before = s.script("return document.querySelector(arguments[0]).value", select)
                shape = next((x for x in presets if x["id"] == before), None)
                chosen = next(x for x in presets if x["id"] != before and (shape is None or (
                    x["group"] != shape["group"] and x["width"] * shape["height"] != x["height"] * shape["width"])))
                # A click on the entry: WebDriver's element click on an option chooses it as the list's own
                # pop-up does (a pointer click on the list opens the web view's native pop-up, which the
                # automation cannot click into).
                option = element(s, f"{select} option[value='{chosen['id']}']")
                s._request("POST", f"/session/{s.session_id}/element/{option}/click", {})
                wait_until(lambda: s.script("return document.querySelector(arguments[0])?.value", select) == chosen["id"],
                           10, 0.1, what="the format chosen")
                self.assertTrue(present(s, select), "the panel closed by the choice")
                shot(s, "03-format-chosen")
                pointer.click(s, "[data-testid=board-view] .board-fold[data-group=format] > button")
                wait_until(lambda: not present(s, select), 10, 0.1, what="the format panel closed")

                pointer.click(s, "[data-testid=board-view] button", "Enregistrer la planche")
                p.wait_text("Planche enregistrée dans la séance « Planches patient »", 120)

                def filed():
                    with self.db() as db:
                        return db.execute("SELECT p.raw_path FROM photos p JOIN sessions s ON s.id = p.session_id"
                                          " WHERE s.patient_id = ? AND s.title = 'Planches patient' AND s.deleted_at IS NULL"
                                          " AND p.deleted_at IS NULL", (self.patient,)).fetchall()
                rows = wait_until(filed, 30, 0.2, what="the board filed")
                self.assertEqual(len(rows), 1, rows)
                raw = rows[0][0] if os.path.isabs(rows[0][0]) else os.path.join(self.catalog, rows[0][0])
                self.assertEqual(docs.size_of(raw), (chosen["width"], chosen["height"]), chosen)

            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "identify", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_board_toolbar: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
