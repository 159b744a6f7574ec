#!/usr/bin/env python3
"""Case sending and receiving in the real window.

- A practitioner gathers two photos in the composition band, opens
  "Envoyer à un confrère" and saves the case as a ".ostrel" file (the save
  dialog answered through the automation queue): the file is written with
  its progress events and holds the two originals, the typed title and the
  sender.
- With the workstation paired to the office-server double (its sending
  routes) and the central-service stand-in naming the practice's relay and
  office server: a code asked for two photos that the server holds only
  one of is withdrawn at once ("1 photo pas encore sur le serveur du
  cabinet"), the next one is shown in its 29-character form; the top-bar
  sync indicator reads "Synchronisé"; "Mes envois" lists both and withdraws
  the waiting one (states read on the double).
- On a second computer (a fresh home) nobody is signed in: a truncated
  package handed to a second launch is refused and starts nothing; started
  again with the good package (what is new in this version not read), it
  starts guest mode, is imported into the "Envois reçus" catalog, its case
  opens and its toast "Envoi ouvert" shows, never replaced by the what's-new
  toast, which does not greet a guest; the same
  package opened again from "J'ai reçu un code de partage" (manifest shown
  first) updates the case and adds nothing; a package whose original was
  altered is refused and adds nothing (rows and files counted in catalog.db
  and on disk); the code made on the first computer, typed in lower case
  with blanks in the receiving dialog, is looked up at the stand-in
  (/api/envoi/relais), picked up through the relay double
  (tests/tools/office_relay) from the office-server double, filed and
  opened, and the double marks the sending picked up.
Screenshots go to the artifacts folder."""
import base64
import glob
import json
import os
import shutil
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402  (moves this script into a network namespace of its own)
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import test_documents as td  # noqa: E402
import session_fixture as sf  # noqa: E402
import pointer  # noqa: E402
from test_receiver_link import OfficeDouble, start_relay  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "envoi"))
from hostile_import_test import with_long_notes  # noqa: E402

NOT_A_PACKAGE = "Ce fichier n'est pas un envoi Ostrel, ou il est abîmé."
ALTERED = "Un fichier de l'envoi est abîmé : son contenu ne correspond pas à son empreinte."
NEWS = "Quoi de neuf dans Ostrel"
RELAY = "ws://127.0.0.1:9/relais"
RECEIVERS = {"relay_url": RELAY, "receivers": [{"id": "rcv-1", "online": True, "tunnel": "connected",
                                                "envoi_alias": "K7Q2M"}]}


def shot(s, name):
    return fe.shot(s, name, "envoi")


def alter_original(source, target):
    """A copy of a package whose first original has one byte changed (same
    size, the ZIP's own checksums made anew): only the fingerprint tells."""
    with zipfile.ZipFile(source) as src, zipfile.ZipFile(target, "w") as dst:
        done = False
        for info in src.infolist():
            data = src.read(info)
            if info.filename.startswith("originaux/") and not done:
                data = data[:-3] + bytes([data[-3] ^ 0xFF]) + data[-2:]
                done = True
            dst.writestr(info, data)
    return target


def counts(db_path):
    rows = sf.query_catalog(os.path.dirname(db_path), "SELECT (SELECT COUNT(*) FROM clinical_cases), "
                                                      "(SELECT COUNT(*) FROM photos), (SELECT COUNT(*) FROM patients)")
    return rows[0]


def media_files(root):
    return sorted(p for p in glob.glob(os.path.join(root, "**", "*"), recursive=True)
                  if os.path.isfile(p) and not p.endswith((".db", ".db-wal", ".db-shm", ".db-journal")))


def watch_case_lines(s):
    """Notes every line of the page naming a case or a reception, and every
    toast's lines, as they show (a toast replaced by the next one may show for
    a moment only)."""
    s.script("""window.__receptionLines = [];
        new MutationObserver(() => {
          const toasts = [...document.querySelectorAll('.toaster')].map(t => t.innerText).join('\\n');
          for (const l of (document.body.innerText + '\\n' + toasts).split('\\n'))
            if ((l.includes('»') || l.includes('reçu') || l.includes('Envoi')) && !window.__receptionLines.includes(l))
              window.__receptionLines.push(l);
          for (const l of toasts.split('\\n'))
            if (l && !window.__receptionLines.includes('toast: ' + l)) window.__receptionLines.push('toast: ' + l);
        }).observe(document.body, {childList: true, subtree: true, characterData: true});""")


def wait_seen_or_explain(s, p, text, timeout=30):
    """wait_seen; when the text never showed, the failure lists the lines noted
    since watch_case_lines and the program's "[Envoi]" log lines."""
    try:
        p.wait_seen(text, timeout)
    except AssertionError as e:
        seen = s.script("return JSON.stringify(window.__receptionLines || [])")
        log = "\n".join(l for l in s.log_text().splitlines() if "[Envoi]" in l)[-4000:]
        raise AssertionError(f"{e}\nlines shown meanwhile: {seen}\nlog:\n{log}") from None


class EnvoiDialogsInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-envoi-dialogs-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = sf.make_flat_photos(os.path.join(cls.home, "Appareil"),
                                        (("IMG_A.jpg", "#c03030"), ("IMG_B.jpg", "#3030c0"), ("IMG_C.jpg", "#30a030")),
                                        "640x480", 92)
        cls.out = os.path.join(cls.home, "Envois")
        os.makedirs(cls.out)
        cls.relay_port = None
        # The stand-in also describes the practice's office servers and relay.
        plain = cls.mock.route

        def route(method, path, headers, body):
            if method == "GET" and path == "/api/remote/receivers" and cls.mock._user(headers):
                return 200, RECEIVERS
            if method == "POST" and path == "/api/envoi/relais":
                if (body or {}).get("alias") == "K7Q2M" and cls.relay_port:
                    return 200, {"relay_url": f"ws://127.0.0.1:{cls.relay_port}"}
                return 404, {"error": "code_invalide"}
            return plain(method, path, headers, body)
        cls.mock.route = route

    def fill(self, s):
        self.ids = self.create_session_with_photos(s, ("Durand", "Léa"), "Bilan", self.files)

    def send_by_file(self):
        """The first computer: two photos of the band saved as a package from the sending dialog."""
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            fd.sign_in_new_catalog(p, self.catalog, lambda: self.fill(s))
            a, b, c = (self.ids[os.path.basename(f)] for f in self.files)
            p.click_button("Ouvrir la bibliothèque")
            wait_until(lambda: s.script("return document.querySelectorAll('.lib-tile .fs-item[data-photo-id]').length") >= 3,
                       40, 0.2, what="the library's tiles")
            for photo in (a, b):
                td.DocumentsInTheWindow.band_menu(self, s, photo, "Ajouter à la composition")
                wait_until(lambda: s.script("return !!document.querySelector(`.case-band-item[data-photo-id='${arguments[0]}']`)",
                                            photo), 10, 0.1, what="the photo in the band")
            # No office server yet: sending to a colleague is not offered.
            self.assertFalse(s.script("return [...document.querySelectorAll('[data-testid=case-band] button')]"
                                      ".some(b => b.textContent.includes('Envoyer à un confrère'))"))
            self.pair(s, p)
            td.click_button(s, "Envoyer à un confrère", "[data-testid=case-band]")
            p.wait_text("Envoyer à un confrère")
            wait_until(lambda: "2 photos" in s.script("return document.querySelector('[data-testid=envoi-preview]').textContent"),
                       30, 0.2, what="the preview")
            td.click_button(s, "Par fichier", "[data-testid=envoi-send]")
            s.set_value("#envoi-title", "Bilan / avant traitement")
            shot(s, "01-send-dialog")
            target = os.path.join(self.out, "Bilan Durand")
            s.ok("plugin:automation|push_dialog_answer", {"answer": target})
            td.click_button(s, "Enregistrer le fichier…", "[data-testid=envoi-send]")
            p.wait_text("Fichier enregistré : 2 photos", 60)
            shown = s.script("return document.querySelector('[data-testid=envoi-written-path]').textContent")
            self.assertEqual(shown, target + ".ostrel")
            self.assertTrue(s.events("envoi:progression"))
            shot(s, "02-written")
            td.click_button(s, "Fermer", "[data-testid=envoi-send]")

            self.send_by_code(s, p, (a, b))

            # A second package of the third photo, to be altered below.
            other = s.ok("envoi_ecrire", {"photoIds": [c], "garderIdentite": False, "titre": "Autre cas",
                                          "chemin": os.path.join(self.out, "Autre"), "emetteur": None})
            self.assertEqual(other["photos"], 1)
            self.assertNotIn("[unhandledrejection]", s.log_text())
        return target + ".ostrel", other["chemin"]

    def pair(self, s, p):
        """Paired with the office-server double and synchronised once; back on the library with the band."""
        office = OfficeDouble(os.path.join(self.home, "office"))
        self.addCleanup(office.close)
        fp = office.info["certs"]["valid"]["fingerprint"]
        s.ok("receiver_pair", {"address": f"127.0.0.1:{office.port}", "expectedFingerprint": fp, "code": "abcd-2345",
                               "practitionerId": "P-ZM", "practitionerLabel": "Dr Zoé Martin", "label": None,
                               "remote": None})
        # "Synchroniser maintenant" in the office-server pane: the indicator follows.
        fd.menu(s, p, "Profil")
        p.wait_text("Profil et paramètres")
        fd.click_text(s, "[role=tab]", "Paramètres")
        fd.click_text(s, ".settings-nav button", "Serveur du cabinet")
        p.click_button("Synchroniser maintenant", 40)
        wait_until(lambda: s.script("const i = document.querySelector('[data-testid=sync-indicator]');"
                                    "return i ? i.dataset.kind : ''") == "ok", 60, 0.3, what="the indicator in sync")
        self.assertIn("Synchronisé", s.script("return document.querySelector('[data-testid=sync-indicator]').textContent"))
        shot(s, "10-indicator")
        s.script("document.querySelector('button[aria-label=Retour]').click()")
        p.click_button("Ouvrir la bibliothèque")
        wait_until(lambda: s.script("return document.querySelectorAll('.case-band-item').length") == 2, 40, 0.2,
                   what="the band kept with its two photos")
        self.office = office

    def send_by_code(self, s, p, photos):
        """A partial code withdrawn, a full one shown, then "Mes envois"."""
        office = self.office

        # The server holds only one of the two originals yet.
        office.envois({"contenu": {"lignes": [{"table": "photos", "id": photos[0]}]}})
        td.click_button(s, "Envoyer à un confrère", "[data-testid=case-band]")
        wait_until(lambda: "2 photos" in s.script("return document.querySelector('[data-testid=envoi-preview]').textContent"),
                   30, 0.2, what="the preview")
        p.wait_text("Code valable")
        s.set_value("#envoi-title", "Bilan par code")
        td.click_button(s, "Créer le code", "[data-testid=envoi-send]")
        p.wait_text("1 photo pas encore sur le serveur du cabinet. Attendez la fin de la synchronisation, puis recommencez.", 60)
        wait_until(lambda: [e["etat"] for e in office.envois()] == ["annule"], 30, 0.3,
                   what="the partial code withdrawn on the server")
        shot(s, "11-partial-withdrawn")

        office.envois({"contenu": {}})
        td.click_button(s, "Créer le code", "[data-testid=envoi-send]")
        wait_until(lambda: s.script("return !!document.querySelector('[data-testid=envoi-code]')"), 60, 0.3,
                   what="the code shown")
        code = s.script("return document.querySelector('[data-testid=envoi-code]').textContent")
        self.assertRegex(code, r"^[A-HJ-NP-Z2-9]{5}(-[A-HJ-NP-Z2-9]{5}){4}$")
        store = office.envois()
        self.assertEqual([e["etat"] for e in store], ["annule", "attente"])
        asked = store[1]["demande"]
        self.assertEqual((asked["titre"], asked["jours"], asked["emetteur"], asked["garderIdentite"], asked["photoIds"]),
                         ("Bilan par code", 7, "Dr Zoé Martin", False, list(photos)))
        self.assertEqual(code.replace("-", "")[5:17], store[1]["secret"])
        shot(s, "12-code")
        td.click_button(s, "Fermer", "[data-testid=envoi-send]")

        fd.menu(s, p, "Mes envois")
        p.wait_text("Les cas envoyés à vos confrères par code.")
        wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=envoi-mine] li').length") == 2, 30, 0.2,
                   what="the two sendings listed")
        p.wait_text("En attente")
        p.wait_text("Annulé")
        shot(s, "13-my-sendings")
        td.click_button(s, "Annuler le code", "[data-testid=envoi-mine]")
        p.wait_text("Annuler ce code ?")
        s.script("[...document.querySelectorAll('.modal-panel button')].filter(b => b.textContent.trim() === 'Annuler le code')"
                 ".pop().click()")
        wait_until(lambda: [e["etat"] for e in office.envois()] == ["annule", "annule"], 30, 0.3,
                   what="the code withdrawn on the server")
        wait_until(lambda: s.script("return [...document.querySelectorAll('[data-testid=envoi-mine] li')]"
                                    ".every(li => li.dataset.etat === 'annule')"), 30, 0.2, what="the list reloaded")
        td.click_button(s, "Fermer", "[data-testid=envoi-mine]")

        # A code the colleague will pick up: the double holds a real package of the band's photos.
        ready = s.ok("envoi_ecrire", {"photoIds": list(photos), "garderIdentite": False, "titre": "Reçu par code",
                                      "chemin": os.path.join(self.out, "Par code"), "emetteur": "Dr Zoé Martin"})
        with zipfile.ZipFile(ready["chemin"]) as z:
            contenu = json.loads(z.read("envoi.json"))
            contenu["lignes"] = [json.loads(line) for line in z.read("lignes.jsonl").decode().splitlines() if line.strip()]
            contenu["originaux"] = {n.split("/", 1)[1]: base64.b64encode(z.read(n)).decode()
                                    for n in z.namelist() if n.startswith("originaux/")}
        self.picked_case = contenu["casId"]
        office.envois({"contenu": contenu})
        td.click_button(s, "Envoyer à un confrère", "[data-testid=case-band]")
        p.wait_text("Code valable")
        s.set_value("#envoi-title", "Reçu par code")
        # The title typed is the one the code is made with (the receiving side shows it).
        wait_until(lambda: s.script("return document.querySelector('#envoi-title').value") == "Reçu par code", 10, 0.1,
                   what="the title typed kept by the dialog")
        td.click_button(s, "Créer le code", "[data-testid=envoi-send]")
        wait_until(lambda: s.script("return !!document.querySelector('[data-testid=envoi-code]')"), 60, 0.3,
                   what="the code for the colleague")
        self.code = s.script("return document.querySelector('[data-testid=envoi-code]').textContent")
        td.click_button(s, "Fermer", "[data-testid=envoi-send]")

        # The session screen's share menu offers it too, for the photos shown.
        td.DocumentsInTheWindow.go_home(s, p)
        self.open_patient_session(s, p, "Bilan")
        wait_until(lambda: s.script("return document.querySelectorAll('.fs-item[data-photo-id]').length") == len(self.files),
                   30, 0.2, what="the session's photos in the strip")
        shown = int(s.script("return (document.querySelector('.se-share').textContent.match(/\\((\\d+)\\)/) || [0, 0])[1]"))
        self.assertGreater(shown, 0)
        # As a user: the pointer on "Partager", then on the entry of its menu (both reachable).
        pointer.hover(s, "button.se-share")
        pointer.click(s, "[data-testid=share-menu] [role=menuitem]", "Envoyer à un confrère")
        wait_until(lambda: f"{shown} photo" in (s.script(
            "return document.querySelector('[data-testid=envoi-preview]')?.textContent") or ""), 30, 0.2,
                   what="the preview of the photos shown")
        td.click_button(s, "Annuler", "[data-testid=envoi-send]")

    def test_send_by_file_then_open_as_guest(self):
        package, other = self.send_by_file()
        with zipfile.ZipFile(package) as z:
            self.assertIsNone(z.testzip())
            names = [i.filename for i in z.infolist()]
            manifest = json.loads(z.read("envoi.json"))
        self.assertEqual(names[:2], ["envoi.json", "lignes.jsonl"])
        self.assertEqual(len([n for n in names if n.startswith("originaux/")]), 2, names)
        self.assertEqual((manifest["titre"], manifest["photos"], manifest["emetteur"], manifest["identiteGardee"]),
                         ("Bilan / avant traitement", 2, "Dr Zoé Martin", False))

        truncated = os.path.join(self.out, "Tronqué.ostrel")
        with open(package, "rb") as f, open(truncated, "wb") as t:
            t.write(f.read()[: os.path.getsize(package) // 2])
        altered = alter_original(other, os.path.join(self.out, "Abîmé.ostrel"))
        too_long = os.path.join(self.out, "Notes trop longues.ostrel")
        with_long_notes(other, too_long, 9 << 20)  # past what a photo's notes may hold

        guest_home = tempfile.mkdtemp(prefix="ostrel-envoi-guest-")
        if not os.environ.get("OSTREL_E2E_KEEP_HOME"):
            self.addCleanup(shutil.rmtree, guest_home, True)
        fe.write_central_override(guest_home, self.mock.url)
        with Session(fe.BINARY, home=guest_home) as s:
            p = fe.Page(s)
            p.wait_text("Connexion Praticien", 40)
            with self.subTest("a damaged package with nobody signed in: refused, nothing started"):
                p.watch_text(NOT_A_PACKAGE)
                p.watch_text("Impossible d'ouvrir cet envoi")
                s.launch_second(truncated)
                p.wait_seen(NOT_A_PACKAGE)
                p.wait_seen("Impossible d'ouvrir cet envoi")
                shot(s, "03-truncated-refused")
                self.assertIn("Connexion Praticien", p.text())
                self.assertEqual(glob.glob(os.path.join(guest_home, "**", "catalog.db"), recursive=True), [])

        # Started again with the good package, what is new in this version not read on this computer: the
        # guest sees the package's toast, and the what's-new toast never (it would replace it: one at a time).
        with Session(fe.BINARY, home=guest_home, args=[package]) as s:
            p = fe.Page(s)
            p.watch_text(NEWS)
            p.watch_text("Envoi ouvert")
            p.watch_text("« Bilan / avant traitement » : 2 photos.")
            watch_case_lines(s)
            self.assertIsNone(s.script("return localStorage.getItem('ostrel_last_seen_version')"))

            with self.subTest("started with the package, nobody signed in: guest mode, imported, the case opened"):
                wait_seen_or_explain(s, p, "Envoi ouvert", 90)
                wait_seen_or_explain(s, p, "« Bilan / avant traitement » : 2 photos.")
                # The case opens in the session screen.
                wait_until(lambda: s.script("return document.querySelectorAll('.fs-item[data-photo-id]').length") >= 2,
                           60, 0.3, what="the received case's photos in the session screen")
                shot(s, "04-guest-case-opened")
                dbs = glob.glob(os.path.join(guest_home, "**", "catalog.db"), recursive=True)
                self.assertEqual(len(dbs), 1, dbs)
                db = dbs[0]
                root = os.path.dirname(db)
                rows = sf.query_catalog(root, "SELECT id, title, photo_ids FROM clinical_cases")
                self.assertEqual([(r[0], r[1]) for r in rows], [(manifest["casId"], "Bilan / avant traitement")])
                self.assertEqual(len(json.loads(rows[0][2])), 2)
                self.assertEqual(counts(db)[:2], (1, 2))
                raws = sf.query_catalog(root, "SELECT raw_path FROM photos")
                for (raw,) in raws:
                    self.assertTrue(os.path.isfile(raw if os.path.isabs(raw) else os.path.join(root, raw)), raw)
                before, files_before = counts(db), media_files(root)
                # The package's toast has been seen (it closes by itself): still no news for the guest.
                wait_until(lambda: "Envoi ouvert" not in p.text(), 30, 0.2, what="the package's toast gone")
                time.sleep(1)
                self.assertFalse(s.script("return !!window.__seenTexts[arguments[0]]", NEWS),
                                 "the what's-new toast greeted a guest opening a package")

            with self.subTest("the same package again from the receiving dialog: updated, nothing added"):
                fd.menu(s, p, "J'ai reçu un code de partage")
                p.wait_text("Saisissez le code que votre confrère vous a donné.")
                s.ok("plugin:automation|push_dialog_answer", {"answer": package})
                td.click_button(s, "Ouvrir un fichier .ostrel…", "[data-testid=envoi-receive]")
                wait_until(lambda: s.script("const m = document.querySelector('[data-testid=envoi-manifest]');"
                                            "return m ? m.textContent : ''").startswith("2 photos"), 30, 0.2,
                           what="the manifest shown")
                self.assertIn("de la part de Dr Zoé Martin", p.text())
                shot(s, "05-manifest")
                p.watch_text("Cas déjà reçu, mis à jour")
                td.click_button(s, "Ouvrir le cas", "[data-testid=envoi-receive]")
                p.wait_seen("Cas déjà reçu, mis à jour", 60)
                wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=envoi-receive]')"), 20,
                           0.2, what="the receiving dialog closed")
                self.assertEqual(counts(db), before)
                self.assertEqual(media_files(root), files_before)

            with self.subTest("a package whose original was altered: refused, nothing added"):
                p.watch_text(ALTERED)
                p.watch_text("Impossible d'ouvrir cet envoi")
                s.launch_second(altered)
                p.wait_seen(ALTERED, 60)
                p.wait_seen("Impossible d'ouvrir cet envoi")
                shot(s, "06-altered-refused")
                self.assertEqual(counts(db), before)
                self.assertEqual(sf.query_catalog(root, "SELECT COUNT(*) FROM clinical_cases WHERE title = 'Autre cas'"),
                                 [(0,)])
                self.assertEqual(media_files(root), files_before)
            with self.subTest("a package whose photo notes are past their bound: refused, nothing added"):
                p.watch_text("Envoi refusé : le texte « notes » de la ligne")
                p.watch_text("Impossible d'ouvrir cet envoi")
                s.launch_second(too_long)
                p.wait_seen("Envoi refusé : le texte « notes » de la ligne", 60)
                p.wait_seen("Impossible d'ouvrir cet envoi")
                shot(s, "06b-too-long-refused")
                self.assertEqual(counts(db), before)
                self.assertEqual(media_files(root), files_before)
            with self.subTest("a code typed in the receiving dialog: picked up through the relay, filed, opened"):
                type(self).relay_port = start_relay(self, {"K7Q2M": f"127.0.0.1:{self.office.port}"})
                fd.menu(s, p, "J'ai reçu un code de partage")
                p.wait_text("Saisissez le code que votre confrère vous a donné.")
                s.set_value("#envoi-code", "  " + self.code.lower().replace("-", " ") + " zz")
                self.assertEqual(s.script("return document.querySelector('#envoi-code').value"), self.code)
                p.watch_text("Envoi reçu")
                p.watch_text("« Reçu par code » : 2 photos, de la part de Dr Zoé Martin.")
                watch_case_lines(s)
                td.click_button(s, "Recevoir", "[data-testid=envoi-receive]")
                wait_seen_or_explain(s, p, "Envoi reçu", 90)
                wait_seen_or_explain(s, p, "« Reçu par code » : 2 photos, de la part de Dr Zoé Martin.")
                shot(s, "07-received-by-code")
                self.assertEqual(sf.query_catalog(root, "SELECT title FROM clinical_cases WHERE id = ?", self.picked_case),
                                 [("Reçu par code",)])
                wait_until(lambda: [e["etat"] for e in self.office.envois()][-1] == "retire", 30, 0.3,
                           what="the sending picked up on the server")
            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    fe.main()
