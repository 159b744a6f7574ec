#!/usr/bin/env python3
"""The front desk in the real window on a real temporary catalog: a patient
created inline and found by its accented name typed without accents, a
session with a scenario, the patient deleted then restored from the trash,
a keyboard shortcut, a profile picture, and the assistance log report sent
to the loopback stand-in of the central service. Screenshots of each screen
are written to the artifacts folder."""
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
from central_mock import CentralMock, DEFAULT_STATE  # noqa: E402
import test_frontend as fe  # noqa: E402

def shot(s, name):
    return fe.shot(s, name, "frontdesk")


def click_text(s, css, text):
    """Clicks the first element matching `css` whose text contains `text`."""
    wait_until(lambda: s.script("return [...document.querySelectorAll(arguments[0])].some(e => e.textContent.includes(arguments[1]))",
                                css, text), 20, 0.2, what=f"{css} with {text!r}")
    s.script("[...document.querySelectorAll(arguments[0])].find(e => e.textContent.includes(arguments[1])).click()", css, text)


def button_enabled(s, text):
    return s.script("const b=[...document.querySelectorAll('button')].find(b=>b.textContent.trim()===arguments[0]);"
                    "return !!b && !b.disabled", text)


def menu(s, p, entry):
    """Opens the user menu (a pointer over it may already have opened it) and picks an entry."""
    def opened():
        if not s.script("return !!document.querySelector('.user-menu .menu')"):
            s.script("document.querySelector('.user-button').click()")
        return s.script("return !!document.querySelector('.user-menu .menu')")
    wait_until(opened, 10, 0.3, what="the user menu")
    click_text(s, ".user-menu .menu button", entry)
    # The pointer stays over the menu: close it so that it covers nothing.
    s.script("if (document.querySelector('.user-menu .menu')) document.querySelector('.user-button').click()")


def sign_in_new_catalog(p, catalog, fill=None):
    """Signs in against the stand-in (no legal terms pending) and creates the
    catalog; `fill()`, when given, runs while the new catalog is open and
    before the home page loads (records it makes are then listed there)."""
    p.wait_text("Connexion Praticien", 40)
    p.type("#login-email", fe.EMAIL)
    p.type("#login-password", fe.PASSWORD)
    p.click_button("Se connecter")
    p.wait_text("Voulez-vous sauvegarder ces identifiants ?", 60)
    p.click_button("Oui, sauvegarder")
    p.wait_text("Bienvenue dans Ostrel !", 60)
    p.click_button("Commencer")
    p.type("#catalog-folder", catalog)
    p.click_button("Créer le catalogue")
    p.wait_text("Catalogue créé avec succès !", 60)
    if fill:
        fill()
    p.click_button("Commencer à utiliser Ostrel")
    p.wait_text("Gestion des patients", 60)


def mock_without_terms():
    state = json.loads(json.dumps(DEFAULT_STATE))
    state["legal"] = []
    return CentralMock(state).start()


class FrontDesk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mock = mock_without_terms()
        cls.home = tempfile.mkdtemp(prefix="ostrel-fd-home-")
        fe.write_central_override(cls.home, cls.mock.url)
        cls.catalog = os.path.join(cls.home, "Cabinet", "Catalogue")
        cls.photo = os.path.join(cls.home, "portrait.jpg")
        subprocess.run(["convert", "-size", "640x480", "gradient:#c08060-#302020", "-fill", "white",
                        "-draw", "circle 320,240 320,120", cls.photo], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.mock.stop()
        if not os.environ.get("OSTREL_E2E_KEEP_HOME"):
            shutil.rmtree(cls.home, ignore_errors=True)

    def test_front_desk(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            sign_in_new_catalog(p, self.catalog)
            p.wait_text("Orthodontie")
            shot(s, "01-home")

            # ---- inline creation from the search, with the date checks ----
            p.type("#patients-search", "Lefèvre Hélène")
            p.wait_text("Créer « Lefèvre Hélène » comme nouveau patient")
            s._request("POST", f"/session/{s.session_id}/element/{p.wait('css selector', '#patients-search')}/value",
                       {"text": "\ue007"})
            wait_until(lambda: s.script("const i=document.querySelector('#new-nom'); return i && i.value === 'Lefèvre'"),
                       10, what="the creation form from Enter")
            self.assertEqual(s.script("return document.querySelector('#new-prenom').value"), "Hélène")
            p.type("#new-naissance", "31022020")
            self.assertEqual(s.script("return document.querySelector('#new-naissance').value"), "31/02/2020")
            self.assertEqual(s.script("return document.querySelector('#new-naissance').getAttribute('aria-invalid')"), "true")
            fe.FirstRunAndDeepLink.click_css(s, ".create-form input[type=checkbox]")  # no first session
            self.assertFalse(button_enabled(s, "Créer"), "an impossible date keeps Créer disabled")
            p.type("#new-naissance", "04/05/1975")
            self.assertEqual(s.script("return document.querySelector('#new-naissance').value"), "04/05/1975")
            wait_until(lambda: button_enabled(s, "Créer"), 10, what="Créer enabled")
            shot(s, "02-inline-create")
            p.click_button("Créer")
            patients = wait_until(lambda: s.ok("patient_list", {"limit": 50, "offset": 0}), 20, what="the patient")
            self.assertEqual([(x["nom"], x["prenom"], x["dateNaissance"]) for x in patients],
                             [("Lefèvre", "Hélène", "1975-05-04")])
            pid = patients[0]["id"]

            # ---- found by its name typed without accents ----
            p.type("#patients-search", "helene lefevre")
            wait_until(lambda: s.script("return [...document.querySelectorAll('.patient-row .patient-name')]"
                                        ".map(e => e.textContent).join('|')") == "Lefèvre Hélène", 10,
                       what="the accent-free search")
            p.wait_text("1 sur 1 · triés par ordre alphabétique (nom, prénom)")
            shot(s, "03-search-without-accents")

            # ---- the patient page and a session with a scenario ----
            fe.FirstRunAndDeepLink.click_css(s, f".patient-row[data-patient-id='{pid}']")
            wait_until(lambda: s.script("const h=document.querySelector('[data-testid=patient-name]');"
                                        "return h && h.textContent === 'Lefèvre Hélène'"), 20, what="the patient page")
            p.wait_text("Aucune séance photo pour ce patient")
            shot(s, "04-patient-view")
            p.click_button("Nouvelle séance")
            # the acquisition method comes first, then the naming dialog
            p.wait_text("Choisissez votre méthode d'acquisition")
            fe.FirstRunAndDeepLink.click_css(s, ".cap-chooser-card[data-method=import] button")
            p.wait_text("Scénario de prise de vue (optionnel)")
            click_text(s, ".session-dialog .spec-chip", "Orthodontie")
            s.set_value("#session-scenario", "scn_ortho_ol_debut")
            p.type("#session-title", "Bilan initial")
            shot(s, "05-new-session")
            p.click_button("Créer la séance")
            sessions = wait_until(lambda: s.ok("session_list_by_patient", {"patientId": pid}), 20, what="the session")
            self.assertEqual([(x["title"], x["specialtyId"], x["scenarioId"]) for x in sessions],
                             [("Bilan initial", "ortho", "scn_ortho_ol_debut")])
            p.wait_text("Bilan initial")  # the session screen opened in capture mode
            self.assertEqual(json.loads(s.script("return localStorage.getItem('ostrel.lastScenarioBySpecialty')")),
                             {"ortho": "scn_ortho_ol_debut"})
            s.wait_log("[JS] [App] prise de vue")

            # ---- a keyboard shortcut in the settings ----
            menu(s, p, "Profil")
            p.wait_text("Profil et paramètres")
            click_text(s, "[role=tab]", "Paramètres")
            p.wait_text("Comment Ostrel s’ouvre sur ce poste.")
            click_text(s, ".settings-nav button", "Raccourcis clavier")
            p.wait_text("Aucun raccourci défini. Créez-en un pour commencer.")
            p.click_button("Ajouter")
            s.set_value("#sc-action", "copy_photo_edits")
            p.type("#sc-desc", "Copie des réglages")
            click_text(s, ".shortcut-form button", "Ctrl")
            s.script("const k=document.querySelector('#sc-key'); k.focus();"
                     "k.dispatchEvent(new KeyboardEvent('keydown',{key:'c',code:'KeyC',bubbles:true}))")
            p.wait_text("Cette combinaison masque le raccourci par défaut « Copier les photos sélectionnées "
                        "(originale ou traitée) » (Éditeur photo).")
            s.script("document.querySelector('.shortcut-form').scrollIntoView({block: 'end'})")
            shot(s, "06-shortcut-form")
            p.click_button("Enregistrer")
            p.wait_text("Raccourci créé avec succès")
            stored = s.ok("get_keyboard_shortcuts")
            self.assertEqual([(x["action"], x["description"], x["keys"]) for x in stored],
                             [("copy_photo_edits", "Copie des réglages",
                               {"ctrl": True, "shift": False, "alt": False, "meta": False, "key": "C"})])
            shot(s, "07-shortcuts")

            # ---- the assistance log report, redacted and gzip-compressed ----
            s.ok("log_from_frontend", {"level": "info", "message": "[Test] lien ostrel://patient?id=E1&nom=Secretnom&system=logos reçu",
                                       "data": None})
            s.ok("log_from_frontend", {"level": "info", "message": "[VDDS] PVS=LOGOS | LASTNAME=Secretnom | PATID=42",
                                       "data": None})
            s.wait_log("PATID=42")
            click_text(s, "[role=tab]", "Assistance")
            p.wait_text("Envoyer mes logs à l'assistance")
            p.type("#support-message", "L'écran reste blanc.")
            p.wait_text("20/500")
            p.click_button("Envoyer mes logs à l'assistance")
            p.wait_text("Envoyer les logs à Ostrel ?")
            p.click_button("Envoyer")
            p.wait_text("Logs envoyés le", 60)
            self.assertRegex(p.text(), r"Logs envoyés le \d\d/\d\d \d\d:\d\d — référence [0-9a-f]{8}\. L'équipe Ostrel a été prévenue\.")
            shot(s, "08-log-report-sent")
            path, fields = self.mock.uploads[-1]
            self.assertEqual(path, "/support/logs")
            name, ctype, data = fields["logs"]
            self.assertRegex(name, r"^ostrel-logs-7j_[A-Za-z0-9_-]+_\d{4}-\d{2}-\d{2}\.log\.gz$")
            self.assertEqual(ctype, "application/gzip")
            text = gzip.decompress(data).decode("utf-8")
            self.assertTrue(text.startswith("# Ostrel Desktop v0.15.1 — journal des 7 derniers jours (horodatages UTC)\n# Poste : "), text[:200])
            self.assertIn("sources : app.log", text)
            self.assertIn("ostrel://patient?id=E1&system=logos (1 paramètre(s) masqué(s)) reçu", text)
            self.assertIn("[VDDS] PVS=LOGOS | LASTNAME=*** | PATID=42", text)
            self.assertNotIn("Secretnom", text)
            meta = json.loads(fields["meta"][2])
            self.assertEqual(meta["appVersion"], "0.15.1")
            self.assertEqual(meta["hardwareId"], s.ok("get_hardware_id"))
            self.assertEqual(fields["message"][2].decode("utf-8"), "L'écran reste blanc.")
            auth = [r for r in self.mock.requests if r[1] == "/support/logs"][-1][2].get("authorization", "")
            self.assertTrue(auth.startswith("Bearer "))

            # ---- a profile picture: the 300×300 JPEG in the catalog ----
            fe.FirstRunAndDeepLink.click_css(s, "button[title=Retour]")
            p.wait_text("Gestion des patients")
            # The home search finds the session by the patient's name typed without accents.
            p.type("[aria-label='Rechercher…']", "helene bilan")
            p.wait_text("1 résultat pour « helene bilan »")
            p.wait_text("H. Lefèvre · 51 ans")
            shot(s, "08b-home-search")
            p.type("#patients-search", "lefevre")
            fe.FirstRunAndDeepLink.click_css(s, f".patient-row[data-patient-id='{pid}']")
            p.wait_text("Séances")
            fe.FirstRunAndDeepLink.click_css(s, ".patient-card [data-testid=patient-avatar]")
            p.wait_text("Éditer la photo de profil patient")
            s.ok("plugin:automation|push_dialog_answer", {"answer": self.photo})
            p.click_button("Choisir une image…")
            wait_until(lambda: button_enabled(s, "Valider"), 20, what="the picture loaded")
            s.set_value("input[type=range]", "55")
            p.wait_text("Rotation (5.5°)")
            shot(s, "09-profile-picture-editor")
            p.click_button("Valider")
            picture = os.path.join(self.catalog, "media", "patients", pid, "profil", "profile.jpg")
            wait_until(lambda: os.path.exists(picture), 20, what="profile.jpg")
            size = subprocess.run(["identify", "-format", "%m %wx%h", picture], capture_output=True, text=True, check=True)
            self.assertEqual(size.stdout, "JPEG 300x300")
            crop = json.loads(s.script("return localStorage.getItem(arguments[0])", f"profile-crop-{pid}"))
            self.assertEqual(crop, {"crop": {"x": 90, "y": 90, "width": 200, "height": 200}, "rotationTenths": 55,
                                    "originalPath": self.photo})
            wait_until(lambda: s.script("const i=document.querySelector('.patient-card img[data-testid=patient-avatar]');"
                                        "return !!i && i.complete && i.naturalWidth === 300"), 20, what="the new avatar")
            shot(s, "10-patient-with-picture")

            # ---- delete the patient, find it in the trash and restore it ----
            p.click_button("Supprimer le patient")
            p.wait_text("corbeille")
            shot(s, "11-delete-patient")
            p.click_button("Mettre à la corbeille")
            p.wait_text("Gestion des patients")
            p.wait_text("Aucun patient")
            menu(s, p, "Corbeille")
            p.wait_text("Lefèvre Hélène")
            p.wait_text("1 séance(s), 0 photo(s) · supprimé le ")
            shot(s, "12-trash")
            p.click_button("Restaurer")
            p.wait_text("Restauré")
            p.wait_text("La corbeille est vide.")
            self.assertEqual([x["id"] for x in s.ok("patient_list", {"limit": 50, "offset": 0})], [pid])
            fe.FirstRunAndDeepLink.click_css(s, "button[title=Retour]")
            wait_until(lambda: s.script("return !!document.querySelector(`.patient-row[data-patient-id='${arguments[0]}']`)", pid),
                       20, what="the restored patient on the home page")
            shot(s, "13-home-restored")

            this_run = s.log_text()
            self.assertNotIn("[unhandledrejection]", this_run)
            self.assertNotIn("[window.onerror]", this_run)


if __name__ == "__main__":
    fe.main()  # --binary and --artifacts, then the tests of this file
