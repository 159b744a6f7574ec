#!/usr/bin/env python3
"""The filmstrip's thumbnails after a restart, in the real window at 1280 px:
six photos come in by FTP (curl to the real server on port 2121, in the
test's own network namespace) and through the hot folder, the session is
opened twice, the program is quit from the home page and started again;
then the session, opened by clicking, shows every photo's thumbnail and
never the mark of an unreadable one — the session's thumbnails are made
anew as it opens, and a list read just before one was made names the file
it replaced. The reply holding the session's photos reaches the page a
moment late, as on a loaded machine, where the race was seen."""
import os
import shutil
import subprocess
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
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
import pointer  # noqa: E402

LAPTOP = (1280, 800)
PATIENT = ("Marchand", "Inès")
TITLE = "Contrôle à 6 mois"
FTP = [(f"FTP_000{i}.jpg", c, f"2026:03:0{i} 09:00:00") for i, c in enumerate(("#b03030", "#30b030", "#3030b0"), 1)]
HOT = [(f"HOT_000{i}.jpg", c, f"2026:03:0{i} 10:00:00") for i, c in enumerate(("#b0b030", "#30b0b0", "#b030b0"), 1)]

# Every mark of an unreadable thumbnail the strip shows, from the moment the session opens.
WATCH_MARKS = """
window.__unreadable = [];
const note = () => {
  for (const m of document.querySelectorAll('.fs-item[data-photo-id] .fs-thumb-missing')) {
    const id = m.closest('.fs-item').dataset.photoId;
    if (!window.__unreadable.includes(id)) window.__unreadable.push(id);
  }
};
new MutationObserver(note).observe(document.body, {subtree: true, childList: true});
"""

# A loaded machine, at the moment that shows the race: the reply that holds
# the session's photos reaches the page's handlers 1.5 s late (as a page
# stalled by other work takes it up late), while the events of the
# thumbnails made anew meanwhile come in as they are sent.
LATE_LIST_REPLY = """
const channel = window.webkit.messageHandlers.ostrel;
const post = channel.postMessage.bind(channel);
let held = false;
channel.postMessage = (message) => {
  const reply = post(message);
  if (held || !String(message).includes('"photo_list_by_session"')) return reply;
  held = true;
  return reply.then((r) => new Promise((resolve) => setTimeout(() => resolve(r), 1500)));
};
"""

# The strip's items whose picture is decoded and shown (no placeholder, no mark).
SHOWN = """
return [...document.querySelectorAll('.fs-item[data-photo-id]')].filter(it => {
  const img = it.querySelector('.fs-thumb img.fs-thumb-layer:not(.fs-thumb-loading)');
  return img && img.complete && img.naturalWidth > 0 && !it.querySelector('.fs-thumb-missing');
}).map(it => it.dataset.photoId);
"""


class ThumbnailsAfterARestart(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-thumbs-restart-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ftp_files = sf.make_gradient_photos(os.path.join(cls.home, "Appareil"), FTP, 1600, 1200)
        cls.hot_files = sf.make_gradient_photos(os.path.join(cls.home, "Tethering-source"), HOT, 1600, 1200)
        cls.watched = os.path.join(cls.home, "Tethering")
        os.makedirs(cls.watched)

    def fill(self, s):
        self.create_session(s, PATIENT, TITLE)

    def rows(self):
        return self.query("SELECT id, original_filename FROM photos WHERE session_id = ?", self.session)

    def open_from_home(self, s, p):
        pointer.click(s, f".patient-row[data-patient-id='{self.patient}']")
        p.wait_text(TITLE)
        se.open_session(s, p, TITLE)

    def back_home(self, s, p):
        pointer.click(s, "button[title='Retour à la liste des séances']")
        pointer.click(s, "button[title=Retour]")
        p.wait_text("Gestion des patients")

    def test_every_thumbnail_shows_after_a_restart(self):
        # ---- first run: the photos come by FTP and the hot folder ----
        with Session(fe.BINARY, home=self.home, screen=LAPTOP) as s:
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            s.ok("ftp_start_server", {"sessionId": self.session, "patientId": self.patient})
            creds = s.ok("ftp_get_credentials", {})
            for path in self.ftp_files:
                subprocess.run(["curl", "-sS", "-T", path, f"ftp://{creds['username']}:{creds['password']}@127.0.0.1:2121/"
                                f"DCIM/{os.path.basename(path)}", "--ftp-create-dirs"], check=True)
            s.ok("hotfolder_start", {"watchPath": self.watched, "sessionId": self.session, "patientId": self.patient})
            for path in self.hot_files:
                part = os.path.join(self.watched, "." + os.path.basename(path) + ".tmp")
                shutil.copyfile(path, part)
                os.rename(part, os.path.join(self.watched, os.path.basename(path)))
            wait_until(lambda: len(self.rows()) == 6, 120, 0.3, what="the six photos filed")
            self.assertEqual(sorted(r[1] for r in self.rows()), sorted(n for n, _, _ in FTP + HOT))
            s.ok("ftp_stop_server", {})
            s.ok("hotfolder_stop", {})

            # The session opened twice, then the program quit from the home page.
            for _ in range(2):
                self.open_from_home(s, p)
                wait_until(lambda: len(se.Screen(s).strip()) == 6, 30, 0.1, what="the six photos in the strip")
                self.back_home(s, p)
            fe.shot(s, "01-home-before-quit", "thumbs-restart")
            s.quit(timeout=20)

        # ---- second run: every thumbnail shows ----
        with Session(fe.BINARY, home=self.home, screen=LAPTOP) as s:
            p = fe.Page(s)
            p.wait_text("Gestion des patients", 60)
            s.script(WATCH_MARKS)
            s.script(LATE_LIST_REPLY)
            self.open_from_home(s, p)
            ids = sorted(r[0] for r in self.rows())
            try:
                wait_until(lambda: sorted(s.script(SHOWN)) == ids, 40, 0.2, what="every thumbnail shown")
            finally:
                fe.shot(s, "02-after-restart", "thumbs-restart")
            # The thumbnails made anew as the session opened are all in, and still shown.
            wait_until(lambda: s.log_text().split("Application started")[-1].count("[run_regen] OK photo=") >= 6,
                       90, 0.3, what="the session's thumbnails made anew")
            time.sleep(1)
            self.assertEqual(sorted(s.script(SHOWN)), ids)
            self.assertEqual(s.script("return window.__unreadable"), [], "a thumbnail was marked unreadable")
            self.assert_clean_log(s.log_text().split("Application started")[-1])


if __name__ == "__main__":
    missing = [t for t in ("convert", "exiftool", "curl", "ip", "unshare", "Xvfb", "WebKitWebDriver")
               if shutil.which(t) is None]
    if missing:
        print("test_thumbnails_restart: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
