#!/usr/bin/env python3
"""A practice's first day on the Capture tab, in the real window.

"Mode d'acquisition" starts on the remembered method (the phone, on a fresh
workstation); choosing "FTP" starts the FTP server on port 2121 and shows its
address, whatever the method left: the phone, "Nikon WiFi", "Canon" and
"Dossier surveillé" in turn, each time with the page kept busy (long tasks
on its thread, as on a loaded machine) while the switch happens. Closing the
session and opening it again from the patient page finds "FTP" chosen and
the server listening.

The hot folder panel says that imported files leave the watched folder: a
photo dropped there is filed in the session and is gone from the folder,
as the panel said it would be.

The test enters a network namespace of its own first (tests/capture/netns.sh)
so that ports 2121, 9001 and 9002 never meet a parallel run."""
import os
import shutil
import socket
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

PATIENT = ("Martin", "Sophie")
TITLE = "Première séance"
REMOVAL = "Les fichiers importés sont retirés du dossier"

# Long tasks on the page's thread: 120 ms of every 150 ms, as a page gets on
# a machine that other work loads.
BUSY_ON = ("window.__busy = setInterval(() => { const t = performance.now();"
           " while (performance.now() - t < 120) {} }, 150);")
BUSY_OFF = "clearInterval(window.__busy);"


def shot(s, name):
    return fe.shot(s, name, "first-day-capture")


def ftp_greeting():
    """The first line the FTP server sends on port 2121, or None when nothing listens."""
    try:
        with socket.create_connection(("127.0.0.1", 2121), timeout=5) as c:
            c.settimeout(5)
            return c.recv(200).decode("utf-8", "replace")
    except OSError:
        return None


class CaptureView:
    """Mixin: the session with its patient, and the capture view as the user sees it."""

    def fill(self, s):
        self.create_session(s, PATIENT, TITLE)

    # ---- the capture view, as the user sees it ----
    def view(self, s):
        return s.script("const v = document.querySelector('[data-testid=capture-view]');"
                        "const m = document.querySelector('[data-testid=capture-method]');"
                        "return v && m ? {method: v.dataset.method, state: v.dataset.state, value: m.value,"
                        " disabled: m.disabled} : null")

    def choose(self, s, method):
        """Picks `method` in "Mode d'acquisition" once the list takes a choice (it is
        disabled while a method starts or stops), then waits for the view to show it."""
        wait_until(lambda: (self.view(s) or {}).get("disabled") is False, 30, 0.05, what="the method list enabled")
        s.set_value("[data-testid=capture-method]", method)
        wait_until(lambda: (self.view(s) or {}).get("method") == method, 30, 0.05, what=f"the method {method} shown")

    def settled(self, s):
        return (self.view(s) or {}).get("state") in ("active", "idle", "error")

    def ftp_shown(self, s):
        return s.script("const e = document.querySelector('[data-testid=ftp-ip]'); return e ? e.innerText : null")

    def assert_ftp_running(self, s, after):
        try:
            wait_until(lambda: self.view(s)["state"] == "active" and self.ftp_shown(s) not in (None, "—"), 30, 0.1,
                       what=f"FTP started after {after}")
        except TimeoutError:
            raise AssertionError(f"after {after}: the view reads {self.view(s)}, the address {self.ftp_shown(s)!r},"
                                 f" port 2121 says {ftp_greeting()!r}") from None
        self.assertEqual(self.ftp_shown(s), "192.0.2.10")
        greeting = ftp_greeting()
        self.assertIsNotNone(greeting, f"nothing listens on port 2121 after {after}")
        self.assertIn("ostrel FTP Server Ready", greeting)
        self.assertTrue(s.ok("ftp_get_status", {})["isRunning"])


class FtpOnTheFirstSwitch(CaptureView, sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-first-day-ftp-"

    def test_ftp_starts_on_the_first_switch_whatever_the_method_left(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, TITLE)
            self.open_capture_tab(s)
            wait_until(lambda: (self.view(s) or {}).get("method") == "mobile", 20, 0.1, what="the remembered method")

            for left in ("mobile", "nikon", "ccapi", "hotfolder"):
                with self.subTest(left=left):
                    if (self.view(s) or {}).get("method") != left:
                        self.choose(s, left)
                    wait_until(lambda: self.settled(s), 30, 0.1, what=f"{left} settled")
                    s.script(BUSY_ON)
                    try:
                        self.choose(s, "ftp")
                        self.assert_ftp_running(s, left)
                    finally:
                        s.script(BUSY_OFF)
                    shot(s, f"01-ftp-after-{left}")

            with self.subTest("the chosen method is kept: the session opened again is on FTP"):
                ed = se.Screen(s)
                ed.button_titled("Retour à la liste des séances")
                p.wait_text(TITLE)
                wait_until(lambda: ftp_greeting() is None, 20, 0.2, what="the FTP server stopped with the session")
                se.open_session(s, p, TITLE)
                self.open_capture_tab(s)
                wait_until(lambda: self.view(s) is not None, 20, 0.1, what="the capture view")
                self.assertEqual(self.view(s)["method"], "ftp")
                self.assert_ftp_running(s, "the session opened again")
                shot(s, "02-ftp-kept")
            self.assert_clean_log(s.log_text())


class HotFolderSaysFilesLeave(CaptureView, sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-first-day-hotfolder-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.watched = os.path.join(cls.home, "Dossier surveillé")
        os.makedirs(cls.watched)
        cls.photo = os.path.join(cls.home, "DSC_0101.JPG")
        subprocess.run(["convert", "-size", "1200x800", "gradient:#3070b0-#f0e0c0", "-quality", "90", cls.photo],
                       check=True)

    def test_the_hot_folder_panel_says_imported_files_leave_the_folder(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, TITLE)
            self.open_capture_tab(s)
            wait_until(lambda: self.settled(s), 30, 0.1, what="the first method settled")
            self.choose(s, "hotfolder")
            p.wait_text("Sélectionnez le dossier de destination de Nikon Wireless Utility")
            self.assertNotIn(REMOVAL, s.script("return document.querySelector('[data-testid=hotfolder-panel]').innerText"))
            s.ok("plugin:automation|push_dialog_answer", {"answer": self.watched})
            fd.click_text(s, "[data-testid=hotfolder-panel] button", "Choisir un dossier")
            p.wait_text("Surveillance active", 20)
            panel = s.script("return document.querySelector('[data-testid=hotfolder-panel]').innerText")
            self.assertIn(REMOVAL, panel)
            shot(s, "03-hotfolder-says-removal")

            dropped = os.path.join(self.watched, "DSC_0101.JPG")
            shutil.copyfile(self.photo, dropped)
            listed = wait_until(lambda: s.ok("photo_list_by_session", {"sessionId": self.session}), 90, 0.3,
                                what="the dropped photo in the session")
            wait_until(lambda: ed.strip() == [listed[0]["id"]], 30, 0.1, what="the photo in the filmstrip")
            wait_until(lambda: not os.path.exists(dropped), 20, 0.2, what="the file gone from the folder")
            self.assertIn(REMOVAL, s.script("return document.querySelector('[data-testid=hotfolder-panel]').innerText"))
            shot(s, "04-hotfolder-filed")
            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "lsof", "ip", "unshare", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_first_day_capture: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
