#!/usr/bin/env python3
"""Office-server synchronisation in the real window, between two homes (two
workstations of one practice) and the office-server double
(tests/tools/office_server): in home A a patient, a session, photos with
their originals and an edit are made; the "Serveur du cabinet" pane's
"Synchroniser maintenant" runs `receiver_sync_now` through the front end's
sync provider, and the pane's progress bar shows the media being sent. Home
B, paired with the same server, then receives everything: the rows, the
edit in the photo's history, originals identical byte for byte with
proxies and thumbnails made by B, the progress of the reception shown in
its pane. The double stamps each push with its token's workstation, so the
two homes count as two machines."""
import json
import os
import shutil
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402  (moves this script into a network namespace of its own)
import test_frontend as fe  # noqa: E402
from test_frontdesk import click_text, menu, mock_without_terms, sign_in_new_catalog  # noqa: E402
from test_receiver_link import OfficeDouble  # noqa: E402

PRACTITIONER = "P-ZM"  # the stand-in's practitioner
PHOTOS = 6

# Every text the progress line shows, recorded as it changes.
RECORD_PROGRESS = """
window.__syncSeen = [];
new MutationObserver(() => {
  const e = document.querySelector('.server-progress');
  const t = e ? e.textContent : null;
  if (t && window.__syncSeen[window.__syncSeen.length - 1] !== t) window.__syncSeen.push(t);
}).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
"""


def shot(s, name):
    return fe.shot(s, name, "sync")


def b3(path):
    return subprocess.run(["b3sum", "--no-names", path], capture_output=True, text=True, check=True).stdout[:64]


class Double(OfficeDouble):
    """The office-server double with its sync switches (HTTPS, certificate
    not checked: the test's own calls)."""

    def address(self):
        return f"127.0.0.1:{self.port}"

    def https(self, method, path, body=None):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        req = urllib.request.Request(f"https://{self.address()}{path}", method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Authorization": "Bearer tok-a", "Content-Type": "application/json"})
        with urllib.request.urlopen(req, context=ctx, timeout=30) as r:
            return json.loads(r.read() or b"null")

    def rows(self):
        return self.https("GET", "/_double/sync")["rows"]

    def holds(self, digest):
        return self.https("GET", f"/media/{digest}/state")["complete"]


def write_pairing(home, office, token):
    folder = os.path.join(home, ".config", "ostrel")
    os.makedirs(folder, exist_ok=True)
    cert = office.info["certs"]["valid"]
    pairing = {"address": office.address(), "certPem": cert["pem"], "certFingerprint": cert["fingerprint"],
               "token": token, "posteId": "", "practitionerId": PRACTITIONER, "label": "Poste",
               "pairedAt": "2026-01-01T00:00:00Z", "receiverId": None, "remote": False}
    with open(os.path.join(folder, "receiver_pairing.json"), "w") as f:
        json.dump({"pairings": {PRACTITIONER: pairing}}, f, indent=2)
    office.control("/state", {"token": token})


def open_server_pane(s, p):
    menu(s, p, "Profil")
    p.wait_text("Profil et paramètres")
    click_text(s, "[role=tab]", "Paramètres")
    click_text(s, ".settings-nav button", "Serveur du cabinet")
    p.wait_text("Connecté au serveur du cabinet", 60)


def sync_from_pane(s, p, office, done, what):
    """Lets the loop reach the server, records the progress line, presses
    "Synchroniser maintenant" and waits for `done`."""
    s.script(RECORD_PROGRESS)
    office.control("/override", {"path": "/sync/pull", "status": None})
    p.click_button("Synchroniser maintenant")
    wait_until(done, 120, 0.3, what=what)
    return s.script("return window.__syncSeen")


class SyncInTheWindow(unittest.TestCase):
    def test_two_homes_take_turns(self):
        mock = mock_without_terms()
        self.addCleanup(mock.stop)
        work = tempfile.mkdtemp(prefix="ostrel-sync-e2e-")
        if not os.environ.get("OSTREL_E2E_KEEP_HOME"):
            self.addCleanup(shutil.rmtree, work, True)
        office = Double(os.path.join(work, "office"))
        self.addCleanup(office.close)
        home_a, home_b = os.path.join(work, "A"), os.path.join(work, "B")
        for home, token in ((home_a, "tok-a"), (home_b, "tok-b")):
            os.makedirs(home)
            fe.write_central_override(home, mock.url)
            write_pairing(home, office, token)
        # The server answers nothing until each pane is open, so that the
        # whole run is seen there.
        office.control("/override", {"path": "/sync/pull", "status": 503, "body": '{"error":"maintenance"}'})

        # ---- home A: the photos are taken, one is edited, all go up ----
        catalog_a = os.path.join(home_a, "Catalogue")
        digests = []
        with Session(fe.BINARY, home=home_a) as s:
            p = fe.Page(s)
            sign_in_new_catalog(p, catalog_a)
            open_server_pane(s, p)
            raw = os.path.join(catalog_a, "media", "patients", "PAT-S", "sessions", "SES-S", "raw")
            os.makedirs(raw)
            db = sqlite3.connect(os.path.join(catalog_a, "catalog.db"), timeout=30)
            with db:
                db.execute("INSERT INTO patients (id, nom, prenom) VALUES ('PAT-S', 'Durand', 'Léa')")
                db.execute("INSERT INTO sessions (id, patient_id, captured_at) VALUES ('SES-S', 'PAT-S', "
                           "'2026-12-01 09:00:00')")
                for i in range(PHOTOS):
                    name = f"IMG_{i:04}.JPG"
                    path = os.path.join(raw, name)
                    subprocess.run(["convert", "-seed", str(i + 1), "-size", "2400x1600", "plasma:fractal",
                                    "-quality", "95", path], check=True)
                    digest = b3(path)
                    digests.append(digest)
                    db.execute("INSERT INTO photos (id, session_id, original_filename, raw_content_hash, raw_path, "
                               "byte_size, orientation) VALUES (?, 'SES-S', ?, ?, ?, ?, 1)",
                               (f"PH-{i}", name, digest, f"media/patients/PAT-S/sessions/SES-S/raw/{name}",
                                os.path.getsize(path)))
            db.close()
            s.ok("photo_add_adjustment_to_history", {"photoId": "PH-0", "parameterPath": "exposure",
                                                     "parameterValue": "0.7"})
            seen = sync_from_pane(s, p, office, lambda: all(office.holds(d) for d in digests)
                                  and any(r["table_name"] == "photo_edit_events" for r in office.rows()),
                                  "the originals and the edit on the server")
            shot(s, "01-a-sent")
            pushes = [e["payload"] for e in s.events("sync:progress")]
            self.assertTrue(any(e["stage"] == "push" for e in pushes), pushes)
            media = [e for e in pushes if e["stage"] == "media-push"]
            self.assertEqual(media[-1]["done"], PHOTOS, media)
            self.assertEqual(media[-1]["bytes"], sum(os.path.getsize(os.path.join(raw, f"IMG_{i:04}.JPG"))
                                                     for i in range(PHOTOS)))
            # The pane showed the sending as it went.
            self.assertTrue(seen, "no progress shown")
            p.wait_text("Dernière vérification", 30)
            self.assertNotIn("[unhandledrejection]", s.log_text())
            office.control("/override", {"path": "/sync/pull", "status": 503, "body": '{"error":"maintenance"}'})

        # ---- home B: everything comes down ----
        catalog_b = os.path.join(home_b, "Catalogue")
        with Session(fe.BINARY, home=home_b) as s:
            p = fe.Page(s)
            sign_in_new_catalog(p, catalog_b)
            open_server_pane(s, p)
            db_b = os.path.join(catalog_b, "catalog.db")

            def received():
                db = sqlite3.connect(db_b, timeout=30)
                try:
                    return db.execute("SELECT COUNT(*) FROM photos WHERE thumb_path IS NOT NULL").fetchone()[0] == PHOTOS
                finally:
                    db.close()
            seen = sync_from_pane(s, p, office, received, "the photos received in B")
            shot(s, "02-b-received")
            pulls = [e["payload"] for e in s.events("sync:progress")]
            media = [e for e in pulls if e["stage"] == "media-pull"]
            self.assertEqual((media[-1]["done"], media[-1]["total"]), (PHOTOS, PHOTOS), media)
            self.assertTrue(any(e["stage"] == "pull" for e in pulls), pulls)
            self.assertTrue(seen, "no progress shown")
            applied = s.events("sync:media-applied")
            self.assertEqual([e["payload"] for e in applied][:1], [PHOTOS])

            db = sqlite3.connect(db_b, timeout=30)
            self.assertEqual(db.execute("SELECT nom, prenom FROM patients WHERE id = 'PAT-S'").fetchone(),
                             ("Durand", "Léa"))
            for i in range(PHOTOS):
                raw_path, proxy, thumb = db.execute("SELECT raw_path, proxy_path, thumb_path FROM photos WHERE id = ?",
                                                    (f"PH-{i}",)).fetchone()
                self.assertEqual(raw_path, f"media/patients/PAT-S/sessions/SES-S/raw/IMG_{i:04}.JPG")
                self.assertEqual(b3(os.path.join(catalog_b, raw_path)), digests[i])
                self.assertEqual(proxy, f"media/patients/PAT-S/sessions/SES-S/proxy/IMG_{i:04}.jpg")
                self.assertTrue(os.path.isfile(os.path.join(catalog_b, proxy)))
                width = subprocess.run(["identify", "-format", "%w", os.path.join(catalog_b, thumb)],
                                       capture_output=True, text=True, check=True).stdout
                self.assertEqual(width, "320")
            # A's edit is in B's history of the photo.
            self.assertEqual(db.execute("SELECT parameter_path, parameter_value FROM photo_adjustments_history "
                                        "WHERE photo_id = 'PH-0'").fetchall(), [("exposure", "0.7")])
            db.close()
            # The history the editor reads, through the page.
            history = s.ok("photo_get_adjustments_history", {"photoId": "PH-0"})
            self.assertIn("exposure", json.dumps(history))
            p.wait_text("Dernière vérification", 30)
            this_run = s.log_text()
            self.assertNotIn("[unhandledrejection]", this_run)
            self.assertNotIn("[window.onerror]", this_run)


if __name__ == "__main__":
    fe.main()
