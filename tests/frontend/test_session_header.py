#!/usr/bin/env python3
"""The session header at a laptop's width, in the real window: at 1280, 1366
and 1600 px it fits its width, its long title shortened with an ellipsis and
never squeezed out, and every button of it is reached by the pointer (the
element at its centre is the button itself, inside the window) and opens
what it should when clicked there.

- A patient's session with a long title and a class: the title field, the
  specialty and class choices, the geometry and tool buttons, undo, redo and
  reset, the comparison buttons (gathered in the menu "Comparaison" when the
  header is narrow: "Avant/après" and "Mode scénario" turned on and off from
  it), "Références", "Corbeille", "Partager" with its laboratory sending and
  its export, and the way back to the patient.
- The same session opened from a composite board's photos, whose header
  holds "Revenir aux photos de la planche" as well: it fits too, its menus
  open, and the return button comes back to the board's photos.
Screenshots of each width go to the artifacts folder."""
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

PATIENT = ("Garnier-Delacroix", "Louise-Marie")
TITLE = "Bilan initial avant traitement orthodontique et contrôle des freins"
BOARDS = "Planches patient"
CLASS = "Classe II division 1"
CLASS_TAG = f"Classes : {CLASS}"
LONG_CLASS = "Classe III avec béance antérieure et articulé croisé latéral"
PHOTOS = [("h1.jpg", "#c03030", "2024:02:01 10:00:00"), ("h2.jpg", "#30c030", "2024:02:01 10:01:00"),
          ("h3.jpg", "#3030c0", "2024:02:01 10:02:00")]
WIDTHS = ((1280, 800), (1366, 768), (1600, 900))
TITLE_LEAST = 120  # the title's least width (rules/headerFit.ts)

# The header as laid out: its width and overflow, the title, and each button
# shown, with what the pointer meets at its centre.
HEADER = """
const h = document.querySelector('.se-header');
const t = h.querySelector('[data-header-title]');
const tr = t ? t.getBoundingClientRect() : null;
const buttons = [...h.querySelectorAll('button')].filter((b) => b.offsetWidth > 0).map((b) => {
  const r = b.getBoundingClientRect();
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  const hit = document.elementFromPoint(x, y);
  const name = b.getAttribute('aria-label') || b.title || b.textContent.trim();
  const by = b.getAttribute('aria-label') ? 'aria-label' : b.title ? 'title' : null;
  return {name, css: by ? `button[${by}="${CSS.escape(name)}"]` : 'button', text: by ? null : name,
          left: r.left, right: r.right, top: r.top, bottom: r.bottom, disabled: b.disabled,
          reachable: !!hit && (hit === b || b.contains(hit))};
});
return {width: h.clientWidth, scroll: h.scrollWidth, level: Number(h.dataset.foldLevel), innerWidth, innerHeight,
        settled: h.dataset.foldSettled === String(h.clientWidth),
        title: t ? {width: tr.width, whole: t.scrollWidth, overflow: getComputedStyle(t).textOverflow, text: t.textContent}
                 : null,
        buttons};
"""

KEYS = {"Escape": "\ue00c"}


def shot(s, name):
    return fe.shot(s, name, "session-header")


def press(s, key):
    """A key pressed and released on whatever has the focus, as the keyboard does."""
    code = KEYS[key]
    s._request("POST", f"/session/{s.session_id}/actions",
               {"actions": [{"type": "key", "id": "clavier", "actions": [{"type": "keyDown", "value": code},
                                                                         {"type": "keyUp", "value": code}]}]})
    s._request("DELETE", f"/session/{s.session_id}/actions")


def present(s, css):
    return s.script("return !!document.querySelector(arguments[0])", css)


def wait_present(s, css, what, gone=False, timeout=20):
    wait_until(lambda: present(s, css) != gone, timeout, 0.1, what=what)


def pressed(s, title):
    return s.script("const b = document.querySelector(`.se-header button[title='${arguments[0]}']`);"
                    "return b ? b.getAttribute('aria-pressed') : null", title)


class SessionHeaderAtLaptopWidths(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-header-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = os.path.join(cls.home, "Appareil")
        cls.files = sf.make_gradient_photos(folder, PHOTOS, 800, 600)
        cls.board_file = os.path.join(folder, "Planche-Garnier_Louise-01-02-2024_10-05-00.jpg")
        subprocess.run(["convert", "-size", "1200x600", "xc:#c03030", "(", "-size", "600x600", "xc:#3030c0", ")",
                        "-geometry", "+600+0", "-composite", cls.board_file], check=True)

    def fill(self, s):
        ids = self.create_session_with_photos(s, PATIENT, TITLE, self.files)
        self.first = ids[PHOTOS[0][0]]
        self.sources = [ids[n] for n, _, _ in PHOTOS]
        s.ok("classes_set_enabled", {"enabled": True})
        klass = self.klass = s.ok("class_create", {"label": CLASS})["id"]
        self.long_class = s.ok("class_create", {"label": LONG_CLASS})["id"]
        s.ok("session_set_classes", {"sessionId": self.session, "classIds": [klass]})
        self.boards, self.board = self.create_board(s, BOARDS, self.board_file, self.sources)

    # ---- the header ----------------------------------------------------------------------
    def resize(self, s, width, height):
        s._request("POST", f"/session/{s.session_id}/window/rect", {"x": 0, "y": 0, "width": width, "height": height})
        wait_until(lambda: s.script("return innerWidth") == width, 10, 0.1, what=f"the window {width} px wide")

    def header(self, s, width, holding=()):
        """The header once it has settled at this width (its last measure there kept its fold level; a
        header that merely fits may still be at the level of the width before), holding the buttons
        named `holding` (its parts that show once their data arrives): it fits, the title is there,
        every button is reachable."""
        last = {}

        def settled():
            m = last["m"] = s.script(HEADER)
            return (m["settled"] and m["scroll"] <= m["width"] + 1 and m["width"] > 0
                    and set(holding) <= set(self.names(m))
                    and all(b["reachable"] and b["left"] >= 0 and b["right"] <= m["innerWidth"] for b in m["buttons"]))
        try:
            wait_until(settled, 10, 0.1, what="the header settled at its width")
        except TimeoutError:
            m = last["m"]
            bad = [b for b in m["buttons"] if not b["reachable"] or b["left"] < 0 or b["right"] > m["innerWidth"]]
            raise AssertionError(f"at {width} px the header takes {m['scroll']} px of {m['width']} at level "
                                 f"{m['level']} ({'settled' if m['settled'] else 'not settled'}); missing "
                                 f"{set(holding) - set(self.names(m))}; out of the pointer's reach: {bad}") from None
        m = last["m"]
        self.assertEqual(m["innerWidth"], width)
        t = m["title"]
        self.assertIsNotNone(t, "the session title in the header")
        self.assertGreaterEqual(t["width"] + 1, min(t["whole"], TITLE_LEAST), f"the title squeezed at {width} px: {t}")
        if t["whole"] > t["width"] + 1:
            self.assertEqual(t["overflow"], "ellipsis", t)
        return m

    def names(self, m):
        return [b["name"] for b in m["buttons"]]

    def click(self, s, m, name):
        b = next(x for x in m["buttons"] if x["name"] == name)
        pointer.click(s, ".se-header " + b["css"], b["text"])

    def choose_class(self, s, m, off, on):
        """The session's classes changed in the header's picker: the class `off` taken away, `on` chosen."""
        tag = next(b["name"] for b in m["buttons"] if b["name"].startswith("Classes : "))
        self.click(s, m, tag)
        for klass in (off, on):
            pointer.click(s, f".floating-popover button.chip[data-class-id='{klass}']")
        wait_until(lambda: s.ok("session_get_classes", {"sessionId": self.session}) == [on], 10, 0.1,
                   what="the session's class changed")
        press(s, "Escape")
        wait_present(s, ".floating-popover button.chip", "the classes picker closed", gone=True)

    def comparison(self, s, m, title):
        """The comparison button `title`: in the header, or in the menu "Comparaison" when it is gathered there."""
        menu = next((b for b in m["buttons"] if b["name"].startswith("Comparaison")), None)
        if menu is None:
            pointer.click(s, f".se-header button[title='{title}']")
            return
        pointer.click(s, ".se-header button.se-comparison")
        pointer.click(s, f"[data-testid=comparison-menu] button[title='{title}']")
        wait_present(s, "[data-testid=comparison-menu]", "the comparison menu closed after the choice", gone=True)

    def back_on_session(self, s, ed):
        wait_until(lambda: s.script("const r = document.querySelector('[data-testid=session-editor]');"
                                    "return !!r && r.getAttribute('data-loading') !== 'true'"), 40, 0.1,
                   what="back on the session screen")
        ed.wait_current(self.first, 30)

    # ---- what each button opens ------------------------------------------------------------
    def exercise_patient_session(self, s, p, ed, m, width):
        names = self.names(m)
        folded = any(n.startswith("Comparaison") for n in names)
        expected = {"Retour à la liste des séances", "Modifier le titre", "Orthodontie", CLASS_TAG, "Recadrer", "Redresser",
                    "Orientation", "Mode dessin (D)", "Correcteur", "Annuler (Ctrl+Z)", "Refaire (Ctrl+Y)",
                    "Réinitialiser tous les ajustements", "Images de référence (R)", "Ouvrir la corbeille",
                    "Partager (1)"}
        expected |= ({"Comparaison : Avant/après, Superposition, Mode scénario"} if folded else
                     {"Comparer Avant/Après (B)", "Mode Match (disponible en multi-vue avec 2 images)",
                      "Mode scénario : slots de prise de vue"})
        self.assertEqual(set(names), expected, f"the header's buttons at {width} px")

        # The title turns into its field; Escape gives the title back.
        self.click(s, m, "Modifier le titre")
        wait_until(lambda: s.script("return document.activeElement?.classList.contains('se-title-input')"), 10, 0.1,
                   what="the title field focused")
        press(s, "Escape")
        wait_present(s, ".se-header [data-header-title]", "the title back")
        # The specialty and the classes choices.
        self.click(s, m, "Orthodontie")
        wait_present(s, "[data-testid=session-specialty-menu]", "the specialty menu")
        press(s, "Escape")
        wait_present(s, "[data-testid=session-specialty-menu]", "the specialty menu closed", gone=True)
        self.click(s, m, CLASS_TAG)
        p.wait_text("Nouvelle classe")
        press(s, "Escape")
        wait_until(lambda: "Nouvelle classe" not in p.text(), 10, 0.1, what="the classes closed")
        # Geometry: crop and straighten are turned on and cancelled; a quarter turn from the menu, then undo,
        # redo and the reset of the adjustments.
        self.click(s, m, "Recadrer")
        pointer.click(s, ".se-header button[title='Annuler le recadrage']")
        wait_present(s, ".se-header button[title='Recadrer']", "the crop cancelled")
        self.click(s, m, "Redresser")
        pointer.click(s, ".se-header button[title='Annuler le redressement']")
        wait_present(s, ".se-header button[title='Redresser']", "the straightening cancelled")
        self.click(s, m, "Orientation")
        pointer.click(s, "[data-testid=orientation-menu] [role=menuitem]", "Rotation +90°")
        wait_present(s, ".se-header button[title='Annuler (Ctrl+Z)']:not(:disabled)", "undo offered")
        pointer.click(s, ".se-header button[title='Annuler (Ctrl+Z)']")
        wait_present(s, ".se-header button[title='Refaire (Ctrl+Y)']:not(:disabled)", "redo offered")
        pointer.click(s, ".se-header button[title='Refaire (Ctrl+Y)']")
        wait_present(s, ".se-header button[title='Refaire (Ctrl+Y)']:disabled", "the turn done again")
        self.click(s, m, "Réinitialiser tous les ajustements")
        # The drawing and healing tools, on and off.
        for tool in ("Mode dessin (D)", "Correcteur"):
            self.click(s, m, tool)
            wait_until(lambda: pressed(s, tool) == "true", 10, 0.1, what=f"{tool} on")
            pointer.click(s, f".se-header button[title='{tool}']")
            wait_until(lambda: pressed(s, tool) == "false", 10, 0.1, what=f"{tool} off")
        # Comparison: before/after, and the scenario mode, on and off (through the menu when gathered).
        if folded:
            self.click(s, m, "Comparaison : Avant/après, Superposition, Mode scénario")
            for entry in ("Comparer Avant/Après (B)", "Mode scénario : slots de prise de vue"):
                pointer.wait_reachable(s, f"[data-testid=comparison-menu] button[title='{entry}']")
            match = pointer.locate(s, "[data-testid=comparison-menu] button[title^='Mode Match']")
            self.assertTrue(match and match["reachable"] and match["disabled"], match)
            shot(s, f"{width}-comparison-menu")
            press(s, "Escape")
            wait_present(s, "[data-testid=comparison-menu]", "the comparison menu closed", gone=True)
        # On: its button is marked, or the menu gathering it is.
        def on(css):
            return present(s, f".se-header {css}") or present(s, ".se-header button.se-comparison.selected")
        self.comparison(s, m, "Comparer Avant/Après (B)")
        wait_until(lambda: on("button.selected[title='Comparer Avant/Après (B)']"), 10, 0.1,
                   what="the photo shown before and after")
        self.comparison(s, m, "Comparer Avant/Après (B)")
        wait_until(lambda: not on("button.selected[title='Comparer Avant/Après (B)']"), 10, 0.1,
                   what="before/after turned off")
        self.comparison(s, m, "Mode scénario : slots de prise de vue")
        wait_until(lambda: on("button[title='Quitter le mode scénario']"), 10, 0.1, what="the scenario mode")
        self.comparison(s, m, "Quitter le mode scénario")
        wait_until(lambda: not on("button[title='Quitter le mode scénario']"), 10, 0.1, what="the scenario mode left")
        # The reference images.
        self.click(s, m, "Images de référence (R)")
        wait_present(s, "[data-testid=reference-gallery]", "the reference images")
        press(s, "Escape")
        wait_present(s, "[data-testid=reference-gallery]", "the reference images closed", gone=True)
        # "Partager": its menu, the laboratory sending and the export.
        self.click(s, m, "Partager (1)")
        pointer.click(s, "[data-testid=share-menu] [role=menuitem]", "Envoyer au laboratoire")
        wait_present(s, "[data-testid=lab-panel]", "the laboratory panel")
        pointer.click(s, "[data-testid=lab-panel] button[aria-label=Fermer]")
        wait_present(s, "[data-testid=lab-panel]", "the laboratory panel closed", gone=True)
        self.click(s, m, "Partager (1)")
        pointer.click(s, "[data-testid=share-menu] [role=menuitem]", "Exporter")
        wait_present(s, "[data-testid=export-page]", "the export screen", timeout=30)
        pointer.click(s, ".exp-toolbar button", "Retour")
        self.back_on_session(s, ed)
        # The trash, and back.
        m = self.header(s, width)
        self.click(s, m, "Ouvrir la corbeille")
        p.wait_text("Corbeille")
        pointer.click(s, ".topbar button[aria-label=Retour]")
        self.back_on_session(s, ed)
        # Back to the patient, and the session opened again.
        m = self.header(s, width)
        self.click(s, m, "Retour à la liste des séances")
        wait_until(lambda: s.script("return [...document.querySelectorAll('.session-row')].length") >= 2, 20, 0.1,
                   what="the patient's sessions")
        se.open_session(s, p, TITLE)
        ed.wait_current(self.first, 30)

    def test_header_widths(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, TITLE, self.first)
            levels = {}

            for width, height in WIDTHS:
                with self.subTest(f"the patient's session at {width} px"):
                    self.resize(s, width, height)
                    m = self.header(s, width, holding=("Orthodontie", CLASS_TAG))
                    levels[width] = m["level"]
                    shot(s, f"{width}-session")
                    self.exercise_patient_session(s, p, ed, m, width)
            # Narrower never shows more than wider.
            if len(levels) == len(WIDTHS):
                self.assertEqual(sorted(levels.values(), reverse=True), [levels[w] for w, _ in WIDTHS], levels)

            with self.subTest("a class of a long name chosen at 1280 px: the header folds further to hold it"):
                self.resize(s, 1280, 800)
                m = self.header(s, 1280, holding=("Orthodontie", CLASS_TAG))
                self.choose_class(s, m, self.klass, self.long_class)
                m = self.header(s, 1280, holding=(f"Classes : {LONG_CLASS}",))
                shot(s, "1280-long-class")
                self.choose_class(s, m, self.long_class, self.klass)
                self.header(s, 1280, holding=(CLASS_TAG,))

            # The board's photos, and one of them opened in its session: the return button as well.
            fe.FirstRunAndDeepLink.click_css(s, "button[aria-label='Retour à la liste des séances']")
            se.open_session(s, p, BOARDS)
            ed.wait_current(self.board, 30)
            pointer.click(s, "button.se-board-photos")
            for width, height in WIDTHS:
                with self.subTest(f"a board's photo in its session, at {width} px"):
                    self.resize(s, width, height)
                    p.wait_text("Photos de la planche (3) — toutes sélectionnées", 40)
                    pointer.click(s, ".lib-pane-head button", "Ouvrir la séance")
                    wait_until(lambda: s.script("return document.querySelector('[data-testid=session-editor]')"
                                                "?.dataset.sessionId") == self.session, 40, 0.2,
                               what="the photo's own session")
                    pointer.wait_reachable(s, "button.se-return")
                    m = self.header(s, width, holding=("Orthodontie", CLASS_TAG))
                    self.assertIn("Revenir aux photos de la planche", self.names(m))
                    self.assertGreaterEqual(m["level"], levels.get(width, 0))
                    shot(s, f"{width}-board-photo")
                    folded = [b for b in m["buttons"] if b["name"].startswith("Comparaison")]
                    if folded:
                        self.click(s, m, folded[0]["name"])
                        wait_present(s, "[data-testid=comparison-menu]", "the comparison menu")
                        press(s, "Escape")
                    self.click(s, m, "Partager (1)")
                    pointer.wait_reachable(s, "[data-testid=share-menu] [role=menuitem]", "Exporter")
                    pointer.wait_reachable(s, "[data-testid=share-menu] [role=menuitem]", "Envoyer au laboratoire")
                    press(s, "Escape")
                    self.click(s, m, "Revenir aux photos de la planche")
                    wait_until(lambda: s.script("return document.querySelector('[data-testid=session-editor]')"
                                                "?.dataset.sessionId") == self.boards, 40, 0.2,
                               what="back to the board's photos")

            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "exiftool", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_session_header: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
