#!/usr/bin/env python3
"""The capture screens in the real window. A practitioner starts a new
session from the patient page (the method chooser first — the phone method
with no phone opens "Connexion Mobile", closed again — then the naming
dialog with a 3-step scenario), names the workstation, and on the Capture
tab: imports files and a folder (slots filled in order, a pinned slot
first), receives an FTP upload from a camera (python3 ftplib) with the
orientation rule (leaving the session while it is under way, by the back
button or the trash, waits with "Photos en cours de réception", and staying
cancels), watches a folder (a new file imported, an old one
ignored), keeps a Canon profile (created, tested, deleted) and connects it to a CCAPI body
(tests/tools/ccapi_camera) whose live shot arrives and whose card gallery, in the viewer's place, imports an older one, deletes shots from
the card (a protected one after its protection is lifted) and empties the card, pairs a Nikon body by PIN (tests/tools/ptpip_camera, announced by
mDNS), receives its shot and opens its photo buffer as a gallery; then another workstation
(tests/tools/capture_token_station) holds the capture token: the busy panel,
the takeover, and capture taken back by a third station through the
central service (the banner).

Everything the user does goes through the window (clicks, typing, dialog
answers queued for the native pickers); the back end is only read to check
what was stored. The test enters a pair of network namespaces of its own
(tests/nikon/netns_pair.sh): the application, the FTP camera and the
central-service stand-in in one, the Nikon body and the other workstation
in the other; ports 2121, 9001, 9002 and 15740 never leave them."""
import ftplib
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
# A veth pair to a second namespace, for the peer (see tests/e2e/ostrel_e2e.py).
os.environ.setdefault("OSTREL_E2E_NETWORK", "pair")

sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "capture_token_station"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "ptpip_camera"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "ccapi_camera"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
from peer import PeerStation  # noqa: E402
from sim_client import CameraProcess  # noqa: E402
from ccapi_sim import CcapiProcess  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import session_fixture as sf  # noqa: E402
import test_session_editor as se  # noqa: E402
from session_fixture import sha256  # noqa: E402

PATIENT = ("Garnier", "Léa")
TITLE = "Bilan 3 vues"
STEPS = ["Face", "Profil", "Sourire"]
SCOPE = hashlib.sha256(fe.EMAIL.strip().lower().encode()).hexdigest()
PEER = "198.18.0.2"


def shot(s, name):
    return fe.shot(s, name, "capture-screens")


class CaptureScreensInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-capture-screens-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.mock.capture_heartbeat_ms = 1000
        src = os.path.join(cls.home, "Sources")
        os.makedirs(os.path.join(src, "dossier", "sous-dossier"))
        cls.files = [os.path.join(src, n) for n in ("IMG_A.JPG", "IMG_B.JPG")]
        cls.folder = os.path.join(src, "dossier")
        colours = ["#a03030", "#30a030", "#3030a0", "#a0a030", "#30a0a0", "#a030a0", "#808080"]
        paths = cls.files + [os.path.join(cls.folder, "IMG_C.JPG"), os.path.join(cls.folder, "sous-dossier", "IMG_D.JPG"),
                             os.path.join(src, "DSC_FTP.JPG"), os.path.join(src, "HOT_NEW.JPG"), os.path.join(src, "HOT_OLD.JPG")]
        for path, colour in zip(paths, colours):
            subprocess.run(["convert", "-size", "1200x800", f"gradient:{colour}-#101010", "-quality", "90", path], check=True)
        cls.ftp_photo, cls.hot_new, cls.hot_old = paths[4], paths[5], paths[6]
        os.utime(cls.hot_old, (time.time() - 3 * 86400, time.time() - 3 * 86400))
        cls.nikon_shot = os.path.join(src, "DSC_0007.JPG")
        subprocess.run(["convert", "-size", "900x600", "gradient:#d0a040-#101010", cls.nikon_shot], check=True)
        cls.watch = os.path.join(cls.home, "Dossier surveillé")
        os.makedirs(cls.watch)
        # The workstation's address is the source of a default route that leads nowhere.
        subprocess.run(["ip", "route", "add", "default", "via", "198.18.0.254", "dev", "veth-a"], check=True)

    def fill(self, s):
        nom, prenom = PATIENT
        self.patient = s.ok("patient_create", {"params": {"nom": nom, "prenom": prenom}})
        sc = s.ok("scenario_create", {"params": {"name": "Trois vues", "specialtyId": "ortho", "description": None,
                                                 "steps": [{"name": n, "hint": None} for n in STEPS]}})
        self.scenario = sc if isinstance(sc, str) else sc["id"]

    # ---- helpers ----
    def photos(self, s):
        return s.ok("photo_list_by_session", {"sessionId": self.session})

    def slots(self, s):
        """The slot grid: step name → file name of its photo (None when empty)."""
        steps = {st["id"]: st["name"] for st in s.ok("scenario_get", {"id": self.scenario})["steps"]}
        names = {p["id"]: p["originalFilename"] or p["filename"] for p in self.photos(s)}
        cells = s.script("return [...document.querySelectorAll('[data-testid=slot-grid] .cap-slot')]"
                         ".map(e => [e.dataset.stepId, e.dataset.photoId])")
        return [(steps[st], names.get(ph)) for st, ph in cells]

    def tab(self, s, label):
        fd.click_text(s, ".se-tabs [role=tab]", label)
        wait_until(lambda: s.script("const t=[...document.querySelectorAll('.se-tabs [role=tab]')]"
                                    ".find(b=>b.textContent.trim()===arguments[0]);"
                                    "return !!t && t.getAttribute('aria-selected')==='true'", label), 10, 0.1,
                   what=f"the {label} tab")

    def method(self, s, value):
        s.set_value("[data-testid=capture-method]", value)
        wait_until(lambda: s.script("return document.querySelector('[data-testid=capture-view]').dataset.method") == value,
                   30, 0.1, what=f"method {value}")

    def state(self, s):
        return s.script("const v=document.querySelector('[data-testid=capture-view]'); return v && v.dataset.state")

    def panel_text(self, s, testid):
        return s.script("const e=document.querySelector(`[data-testid=${arguments[0]}]`); return e ? e.innerText : null",
                        testid)

    def test_capture_screens(self):
        station = None
        try:
            with Session(fe.BINARY, home=self.home) as s, \
                    CameraProcess({"host": PEER, "control_host": PEER, "name": "Z 6_2001234", "pin": [2, 7, 1, 8, 2, 8],
                                   "announce": {"address": PEER, "host": "Z-6-cam.local."}},
                                  prefix=["nsenter", "--net=" + os.environ["OSTREL_PEER_NETNS"]]) as cam:
                p = fe.Page(s)
                fd.sign_in_new_catalog(p, self.catalog, lambda: self.fill(s))

                with self.subTest("the method chosen before the session is named"):
                    fe.FirstRunAndDeepLink.click_css(s, f".patient-row[data-patient-id='{self.patient}']")
                    p.wait_text("Aucune séance photo pour ce patient")
                    p.click_button("Nouvelle séance")
                    p.wait_text("Choisissez votre méthode d'acquisition")
                    texts = s.script("return [...document.querySelectorAll('.cap-chooser-card')].map(c => c.innerText.split('\\n').map(x => x.trim()).filter(Boolean))")
                    self.assertEqual(texts, [["Import", "Depuis votre ordinateur", "Sélectionner"],
                                             ["Mobile", "App Ostrel", "Sélectionner"],
                                             ["Canon", "Wi-Fi CCAPI", "Sélectionner"],
                                             ["FTP", "Nikon/Canon via FTP", "Sélectionner"]])
                    shot(s, "01-method-chooser")
                    # The phone method with no phone connected: "Connexion Mobile" first; closing it creates nothing.
                    fe.FirstRunAndDeepLink.click_css(s, ".cap-chooser-card[data-method=mobile] button")
                    wait_until(lambda: s.script("const d=document.querySelector('[data-testid=mobile-dialog]');"
                                                "return d && d.innerText.includes('En attente de connexion...')"), 30, 0.2,
                               what="the Connexion Mobile dialog with the code")
                    self.assertIn("Connexion Mobile", self.panel_text(s, "mobile-dialog"))
                    self.assertFalse(s.script("return !!document.querySelector('[data-testid=method-chooser]')"))
                    shot(s, "01b-mobile-dialog")
                    fd.click_text(s, "[data-testid=mobile-dialog] button", "Fermer")
                    wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=mobile-dialog]')"), 10, 0.1,
                               what="the dialog closed")
                    self.assertFalse(s.script("return !!document.querySelector('.session-dialog')"))
                    self.assertEqual(s.ok("session_list_by_patient", {"patientId": self.patient}), [])
                    p.click_button("Nouvelle séance")
                    p.wait_text("Choisissez votre méthode d'acquisition")
                    fe.FirstRunAndDeepLink.click_css(s, ".cap-chooser-card[data-method=import] button")
                    p.wait_text("Scénario de prise de vue (optionnel)")
                    fd.click_text(s, ".session-dialog .spec-chip", "Orthodontie")
                    s.set_value("#session-scenario", self.scenario)
                    p.type("#session-title", TITLE)
                    p.click_button("Créer la séance")
                    sessions = wait_until(lambda: s.ok("session_list_by_patient", {"patientId": self.patient}), 20,
                                          what="the session")
                    self.session = sessions[0]["id"]
                    self.assertEqual(sessions[0]["scenarioId"], self.scenario)
                    wait_until(lambda: s.script("return !!document.querySelector('[data-testid=import-panel]')"), 30, 0.2,
                               what="the capture view on the import panel")
                    self.assertEqual(s.script("return document.querySelector('[data-testid=capture-method]').value"), "import")

                with self.subTest("the workstation named"):
                    p.wait_text("Comment s'appelle ce poste ?")
                    p.type("[data-testid=device-name-prompt] input", "Fauteuil 2")
                    p.click_button("OK")
                    wait_until(lambda: s.ok("capture_token_get_device_name") == {"name": "Fauteuil 2", "configured": True},
                               10, 0.2, what="the name saved")
                    wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=device-name-prompt]')"),
                               10, 0.1, what="the prompt closed")

                with self.subTest("files, then a folder: the pinned slot first, then the others in order"):
                    self.tab(s, "Scénario")
                    wait_until(lambda: len(self.slots(s)) == 3, 20, 0.2, what="three slots")
                    self.assertEqual(self.slots(s), [("Face", None), ("Profil", None), ("Sourire", None)])
                    s.script("document.querySelectorAll('[data-testid=slot-grid] .cap-slot')[2].click()")
                    wait_until(lambda: s.ok("capture_guide_status", {"sessionId": self.session})["pinnedStepId"], 10, 0.2,
                               what="the pinned slot")
                    wait_until(lambda: s.script("return !!document.querySelectorAll('.cap-slot')[2].classList.contains('pinned')"),
                               10, 0.1, what="the pin shown")
                    self.tab(s, "Capture")
                    s.ok("plugin:automation|push_dialog_answer", {"answer": self.files})
                    fd.click_text(s, "[data-testid=import-panel] button", "Fichiers")
                    wait_until(lambda: len(self.photos(s)) == 2, 60, 0.3, what="two photos imported")
                    p.wait_text("2 photos importées", 30)
                    s.ok("plugin:automation|push_dialog_answer", {"answer": self.folder})
                    fd.click_text(s, "[data-testid=import-panel] button", "Dossier")
                    p.wait_text("Inclure sous-dossiers ?")
                    fd.click_text(s, "[data-testid=import-panel] button", "Ce dossier")
                    wait_until(lambda: len(self.photos(s)) == 3, 60, 0.3, what="the folder's photo (not its subfolder's)")
                    p.wait_text("1 photo importée", 30)
                    self.tab(s, "Scénario")
                    wait_until(lambda: self.slots(s) == [("Face", "IMG_B.JPG"), ("Profil", "IMG_C.JPG"),
                                                         ("Sourire", "IMG_A.JPG")], 20, 0.3,
                               what=f"the slots filled in order, pinned first: {self.slots(s)}")
                    p.wait_text("Trois vues — 3 / 3 slots")
                    shot(s, "02-slots-full")
                    # The exchange folder follows the session's scenario while the session screen shows
                    # its slots (scenario mode); the panel's line tells where it stands.
                    exchange = os.path.join(self.home, "Échange")
                    os.makedirs(exchange)
                    vdds = s.ok("get_vdds_settings")
                    s.ok("update_vdds_settings", {"settings": {**vdds, "scenarioMirrorEnabled": True, "scenarioMirrorDir": exchange}})
                    self.tab(s, "Édition")
                    wait_until(lambda: not s.script("return !!document.querySelector('.se-viewer [data-testid=slot-grid]')"),
                               20, 0.2, what="the slots left for the viewer")
                    self.tab(s, "Scénario")
                    wait_until(lambda: s.script("return !!document.querySelector('.se-viewer [data-testid=slot-grid]')"),
                               20, 0.2, what="the slots in the viewer's place")
                    p.wait_text("Dossier d’échange à jour · 3 images", 90)
                    self.assertEqual(s.ok("scenario_mirror_status")["sessionId"], self.session)
                    self.assertEqual(len([n for n in os.listdir(exchange) if n.lower().endswith(".jpg")]), 3)
                    self.assertIn("Échange", s.script("return document.querySelector('[data-testid=scenario-mirror]').title"))
                    # The header's "Mode scénario" leaves the mode: the guide goes off with it and the
                    # mirror follows no session any more; once more, and both come back.
                    se.Screen(s).comparison_button(text="Mode scénario")
                    wait_until(lambda: s.ok("scenario_mirror_status")["state"] == "off", 20, 0.2, what="the mirror released")
                    self.assertFalse(s.ok("capture_guide_status", {"sessionId": self.session})["enabled"])
                    se.Screen(s).comparison_button(text="Mode scénario")
                    wait_until(lambda: s.ok("capture_guide_status", {"sessionId": self.session})["enabled"], 20, 0.2,
                               what="the guide on again")
                    p.wait_text("Dossier d’échange à jour · 3 images", 90)
                    self.tab(s, "Édition")
                    wait_until(lambda: s.ok("scenario_mirror_status")["state"] == "off", 20, 0.2,
                               what="the mirror released by another tab")
                    s.ok("update_vdds_settings", {"settings": vdds})
                    self.tab(s, "Capture")
                    p.wait_text("Scénario complet — les photos suivantes vont dans le filmstrip")
                    # The same files again: nothing stored twice.
                    s.ok("plugin:automation|push_dialog_answer", {"answer": self.files})
                    fd.click_text(s, "[data-testid=import-panel] button", "Fichiers")
                    p.wait_text("0 photo importée · 2 déjà présentes", 60)
                    self.assertEqual(len(self.photos(s)), 3)

                with self.subTest("FTP: the camera's upload with the orientation rule"):
                    self.method(s, "ftp")
                    wait_until(lambda: s.script("return !!document.querySelector('[data-testid=orientation-select]')"), 20,
                               0.2, what="the orientation setting")
                    s.set_value("[data-testid=orientation-select]", "force_6")
                    try:
                        wait_until(lambda: s.ok("get_capture_settings")["orientationOverride"] == {"mode": "Force", "value": 6},
                                   30, 0.2, what="the orientation rule stored")
                    except TimeoutError:
                        # Seen once on a loaded machine: say what the page and the settings held.
                        print("select:", s.script("const e=document.querySelector('[data-testid=orientation-select]');"
                                                  "return e && e.value"), "state:", self.state(s),
                              "settings:", s.ok("get_capture_settings"), file=sys.stderr)
                        print("".join(s.log_text().splitlines(True)[-80:]), file=sys.stderr)
                        raise
                    wait_until(lambda: self.state(s) == "active", 30, 0.2, what="FTP capture active")
                    wait_until(lambda: s.ok("get_capture_settings")["lastAcquisitionMethod"] == "ftp", 10, 0.2,
                               what="the method remembered")
                    settings = s.ok("get_capture_settings")
                    self.assertEqual((settings["applyToFtp"], settings["orientationOverride"]), (True, {"mode": "Force", "value": 6}))
                    wait_until(lambda: self.panel_text(s, "ftp-user") not in (None, "—"), 10, 0.2, what="the FTP user")
                    user, password = self.panel_text(s, "ftp-user"), self.panel_text(s, "ftp-password")
                    self.assertEqual(self.panel_text(s, "ftp-ip"), "198.18.0.1")
                    self.assertEqual(self.panel_text(s, "ftp-port"), "2121")
                    self.assertIn("En attente…", self.panel_text(s, "ftp-panel"))
                    bad = ftplib.FTP()
                    bad.connect("127.0.0.1", 2121, timeout=20)
                    with self.assertRaises(ftplib.error_perm):
                        bad.login(user, "pas-le-bon")
                    bad.close()
                    ftp = ftplib.FTP()
                    ftp.connect("127.0.0.1", 2121, timeout=20)
                    ftp.login(user, password)
                    wait_until(lambda: "Connecté" in (self.panel_text(s, "ftp-panel") or ""), 20, 0.2, what="Connecté")
                    p.wait_text("Appareil connecté")
                    # The upload is held half-way: leaving the session now waits for it.
                    with open(self.ftp_photo, "rb") as f:
                        data = f.read()
                    conn = ftp.transfercmd("STOR DSC_FTP.JPG")
                    conn.sendall(data[:len(data) // 2])
                    wait_until(lambda: s.ok("ftp_pending_transfers")["receiving"] == 1, 20, 0.1, what="the upload under way")
                    s.script("document.querySelector('[title=\"Retour à la liste des séances\"]').click()")
                    p.wait_text("Une photo arrive encore du boîtier.", 20)
                    self.assertIn("Gardez le boîtier allumé et à portée du Wi-Fi.", self.panel_text(s, "transfers-wait"))
                    shot(s, "03-ftp-wait")
                    p.click_button("Rester sur la séance")
                    wait_until(lambda: self.panel_text(s, "transfers-wait") is None, 10, 0.1, what="the wait closed")
                    self.assertTrue(s.script("return !!document.querySelector('[data-testid=session-editor]')"))
                    # Every other way out waits the same: the header's trash.
                    s.script("document.querySelector('[title=\"Ouvrir la corbeille\"]').click()")
                    p.wait_text("Une photo arrive encore du boîtier.", 20)
                    p.click_button("Rester sur la séance")
                    wait_until(lambda: self.panel_text(s, "transfers-wait") is None, 10, 0.1, what="the wait closed again")
                    self.assertTrue(s.script("return !!document.querySelector('[data-testid=session-editor]')"))
                    conn.sendall(data[len(data) // 2:])
                    conn.close()
                    ftp.voidresp()
                    ftp.quit()
                    photo = wait_until(lambda: next((x for x in self.photos(s) if x["originalFilename"] == "DSC_FTP.JPG"), None),
                                       60, 0.3, what="the FTP photo in the session")
                    self.assertEqual(photo["orientation"], 6)
                    self.assertIsNone(photo.get("scenarioStepId"))
                    wait_until(lambda: s.script("return !!document.querySelector(`.fs-item[data-photo-id='${arguments[0]}']`)",
                                                photo["id"]), 30, 0.2, what="the FTP photo in the filmstrip")
                    wait_until(lambda: "En attente…" in (self.panel_text(s, "ftp-panel") or ""), 20, 0.2, what="camera gone")
                    shot(s, "03-ftp")
                    # Away from the capture tab, the header says a capture goes on in the background.
                    self.tab(s, "Édition")
                    wait_until(lambda: s.script("return document.querySelector('.se-capture-badge')?.textContent") ==
                               "Capture active · FTP", 10, 0.1, what="the capture badge")
                    self.assertEqual(s.script("return document.querySelector('.se-capture-badge').title"),
                                     "Une séance de capture est en cours en arrière-plan — les nouvelles photos arrivent automatiquement")
                    self.tab(s, "Capture")
                    self.assertFalse(s.script("return !!document.querySelector('.se-capture-badge')"))
                    flush_line = "[SessionEditor] fin de capture : envoi différé au logiciel de gestion"
                    self.assertNotIn(flush_line, s.log_text())
                    self.assertEqual(len(self.photos(s)), 4)

                with self.subTest("hot folder: a new file imported, an old one ignored"):
                    self.method(s, "hotfolder")
                    wait_until(lambda: not s.ok("ftp_get_status")["isRunning"], 20, 0.2, what="the FTP server stopped")
                    # The FTP capture ended: the practice software was told, for this session.
                    flushes = wait_until(lambda: [line for line in s.log_text().splitlines() if flush_line in line], 20, 0.2,
                                         what="the captureEnd flush")
                    self.assertIn(f'"sessionId":"{self.session}"', flushes[0])
                    wait_until(lambda: self.state(s) == "active", 30, 0.2, what="hot-folder capture active")
                    s.ok("plugin:automation|push_dialog_answer", {"answer": self.watch})
                    p.click_button("Choisir un dossier")
                    p.wait_text("Surveillance active", 30)
                    self.assertEqual(s.ok("hotfolder_get_status")["watchPath"], self.watch)
                    staging = os.path.join(self.home, "staging")
                    os.makedirs(staging, exist_ok=True)
                    shutil.copy2(self.hot_old, os.path.join(staging, "HOT_OLD.JPG"))
                    os.replace(os.path.join(staging, "HOT_OLD.JPG"), os.path.join(self.watch, "HOT_OLD.JPG"))
                    p.wait_text("Fichier daté d’avant l’ouverture de la séance : non importé", 40)
                    shot(s, "04-hotfolder-ignored")
                    shutil.copy(self.hot_new, os.path.join(staging, "HOT_NEW.JPG"))
                    os.replace(os.path.join(staging, "HOT_NEW.JPG"), os.path.join(self.watch, "HOT_NEW.JPG"))
                    wait_until(lambda: any(x["originalFilename"] == "HOT_NEW.JPG" for x in self.photos(s)), 60, 0.3,
                               what="the new file imported")
                    p.wait_text("1 fichier ingéré", 20)
                    self.assertFalse(any(x["originalFilename"] == "HOT_OLD.JPG" for x in self.photos(s)))
                    # The folder is watched: the scenario panel marks the capture as live.
                    self.tab(s, "Scénario")
                    wait_until(lambda: s.script("return [...document.querySelectorAll('span[title]')].some(e =>"
                                                " e.title === 'La capture est active : chaque photo prend le slot courant'"
                                                " && e.textContent === ' capture')"), 20, 0.1, what="the live capture mark")
                    self.tab(s, "Capture")
                    self.assertEqual(len(self.photos(s)), 5)

                with self.subTest("Canon: a profile, its connection, a live shot and the card gallery"):
                    self.method(s, "ccapi")
                    wait_until(lambda: not s.ok("hotfolder_get_status")["isRunning"], 20, 0.2, what="the watcher stopped")
                    wait_until(lambda: "Aucun profil CCAPI pour l'instant" in (self.panel_text(s, "canon-panel") or ""), 20, 0.2,
                               what="the empty profile list")
                    p.click_button("Créer le premier profil")
                    p.wait_text("Nouveau profil CCAPI")
                    p.type("[data-testid=ccapi-name]", "Boîtier fauteuil 2")
                    p.type("[data-testid=ccapi-ip]", PEER)
                    p.click_button("Enregistrer le profil")
                    wait_until(lambda: "Boîtier fauteuil 2" in (self.panel_text(s, "canon-panel") or ""), 20, 0.2,
                               what="the profile listed")
                    self.assertEqual([(x["name"], x["ip"], x["port"]) for x in s.ok("list_ccapi_profiles")],
                                     [("Boîtier fauteuil 2", PEER, 8080)])
                    # No body answers at that address: the test says so.
                    fd.click_text(s, "[data-testid=canon-panel] li button", "Tester")
                    p.wait_text(f"Boîtier injoignable à {PEER}:8080", 30)
                    fd.click_text(s, ".dialog-actions button", "OK")
                    shot(s, "05a-canon-profiles")
                    # The body comes up on the other side of the link; a shot already waits on its card.
                    canon_files = {}
                    for name, colour in (("IMG_0001.JPG", "#c04040"), ("IMG_0002.JPG", "#40c0c0")):
                        canon_files[name] = os.path.join(self.home, "Sources", "canon-" + name)
                        subprocess.run(["convert", "-size", "1000x700", f"gradient:{colour}-#202020", canon_files[name]],
                                       check=True)
                    with CcapiProcess({"address": PEER, "port": 8080,
                                       "device": {"productname": "Canon EOS R6", "serialnumber": "012345678901",
                                                  "firmwareversion": "1.8.1"},
                                       "card": {"sd": {"100CANON": [{"name": "IMG_0001.JPG",
                                                                     "file": canon_files["IMG_0001.JPG"]}]}}},
                                      prefix=["nsenter", "--net=" + os.environ["OSTREL_PEER_NETNS"]]) as canon:
                        # Stop the attempt still running since the profile was saved, then connect.
                        s.script("const b = document.querySelector('[data-testid=ccapi-disconnect]'); if (b) b.click();")
                        wait_until(lambda: s.script("return !!document.querySelector('[data-testid=ccapi-connect]')"), 20,
                                   0.2, what="the Connecter button")
                        s.script("document.querySelector('[data-testid=ccapi-connect]').click()")
                        wait_until(lambda: s.script("return !!document.querySelector('[data-testid=ccapi-connected]')"), 40,
                                   0.2, what="the body connected")
                        p.wait_text("Canon EOS R6", 20)
                        p.wait_text("CCAPI connecté", 20)
                        # The serial read from the body is kept in the profile.
                        wait_until(lambda: s.ok("list_ccapi_profiles")[0]["device_serial"] == "012345678901", 20, 0.2,
                                   what="the serial recorded")
                        wait_until(lambda: self.state(s) == "active", 30, 0.2, what="capture active")
                        shot(s, "05b-canon-connected")
                        canon.shoot("100CANON", "IMG_0002.JPG", canon_files["IMG_0002.JPG"])
                        wait_until(lambda: any(x["originalFilename"] == "IMG_0002.JPG" for x in self.photos(s)), 60, 0.3,
                                   what="the live Canon shot in the session")
                        self.assertEqual(len(self.photos(s)), 6)
                        # The card gallery: the live shot is marked, the older one is imported on demand.
                        s.script("document.querySelector('[data-testid=ccapi-card-open]').click()")
                        wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=card-gallery] "
                                                    ".cap-card-tile').length") == 2, 30, 0.2, what="the two shots listed")
                        self.assertEqual(s.script("return [...document.querySelectorAll('.cap-card-tile')]"
                                                  ".map(e => [e.querySelector('.cap-card-stem').textContent,"
                                                  " !!e.querySelector('.cap-card-done')])"),
                                         [["IMG_0002", True], ["IMG_0001", False]])
                        wait_until(lambda: s.script("return document.querySelectorAll('.cap-card-tile img').length") == 2,
                                   30, 0.2, what="the thumbnails")
                        shot(s, "05c-canon-card")
                        s.script("document.querySelector('.cap-card-tile[data-shot=\"100canon/img_0001\"]').click()")
                        p.wait_text("1 prise sélectionnée · 1 fichier", 10)
                        s.script("document.querySelector('[data-testid=card-import]').click()")
                        wait_until(lambda: any(x["originalFilename"] == "IMG_0001.JPG" for x in self.photos(s)), 60, 0.3,
                                   what="the card shot in the session")
                        p.wait_text("Import de la carte SD terminé", 20)
                        wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=card-gallery]')"),
                                   20, 0.2, what="the gallery closed")
                        # Deleting from the card: a protected file is kept, then deleted once its protection is lifted.
                        canon.shoot("100CANON", "IMG_0003.JPG", canon_files["IMG_0001.JPG"], announce=False, protected=True)
                        s.script("document.querySelector('[data-testid=ccapi-card-open]').click()")
                        wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=card-gallery] "
                                                    ".cap-card-tile').length") == 3, 30, 0.2, what="the three shots listed")
                        for key in ("100canon/img_0003", "100canon/img_0001"):
                            s.script(f"document.querySelector('.cap-card-tile[data-shot=\"{key}\"]').click()")
                        p.wait_text("2 prises sélectionnées · 2 fichiers", 10)
                        s.script("document.querySelector('[data-testid=card-delete]').click()")
                        p.wait_text("Supprimer 2 prises (2 fichiers) de la carte du boîtier ? Elles ne pourront pas être "
                                    "récupérées. Certaines ne sont pas dans cette séance.", 10)
                        s.script("document.querySelector('[data-testid=card-delete-confirm]').click()")
                        p.wait_text("Suppression sur la carte terminée", 30)
                        p.wait_text("1 fichier protégé n'a pas été supprimé. Les supprimer quand même ?", 30)
                        self.assertEqual(canon.card(), ["IMG_0002.JPG", "IMG_0003.JPG"])
                        shot(s, "05d-canon-card-protected")
                        p.click_button("Retirer la protection et supprimer")
                        wait_until(lambda: canon.card() == ["IMG_0002.JPG"], 30, 0.2, what="the protected file deleted")
                        wait_until(lambda: s.script("return [...document.querySelectorAll('.cap-card-tile')]"
                                                    ".map(e => e.dataset.shot)") == ["100canon/img_0002"], 30, 0.2,
                                   what="the card read again")
                        # The gallery sits in the viewer's place.
                        self.assertTrue(s.script("return !!document.querySelector('.se-viewer [data-testid=card-gallery]')"))
                        # Emptying the card: the body lets protection go, so a protected file goes too.
                        canon.shoot("101CANON", "IMG_0104.JPG", canon_files["IMG_0001.JPG"], announce=False, protected=True)
                        fd.click_text(s, "[data-testid=card-gallery] header button", "Actualiser")
                        wait_until(lambda: s.script("return document.querySelectorAll('.cap-card-tile').length") == 2, 30,
                                   0.2, what="the two folders' shots listed")
                        s.script("document.querySelector('[data-testid=card-wipe]').click()")
                        p.wait_text("Tout le contenu de la carte sera effacé, y compris les photos qui ne sont pas dans "
                                    "Ostrel, les vidéos et les photos protégées. Rien ne pourra être récupéré.", 10)
                        shot(s, "05e-canon-card-wipe")
                        s.script("document.querySelector('[data-testid=card-wipe-confirm]').click()")
                        p.wait_text("Aucune photo sur la carte.", 60)
                        self.assertEqual((canon.card(), canon.card(folder="101CANON")), ([], []))
                        p.wait_text("Carte vidée", 10)
                        self.assertNotIn("Carte vidée en partie", s.script("return document.body.innerText"))
                        # The photos already filed stay in the session.
                        self.assertEqual(len(self.photos(s)), 7)
                        fd.click_text(s, "[data-testid=card-gallery] footer button", "Fermer")
                        wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=card-gallery]')"),
                                   20, 0.2, what="the gallery closed again")
                        s.script("document.querySelector('[data-testid=ccapi-disconnect]').click()")
                        wait_until(lambda: s.script("return !!document.querySelector('[data-testid=ccapi-connect]')"), 20,
                                   0.2, what="the body disconnected")
                    self.assertEqual(len(self.photos(s)), 7)
                    fd.click_text(s, "[data-testid=canon-panel] li button", "Supprimer")
                    p.wait_text("Le profil « Boîtier fauteuil 2 » sera supprimé.")
                    fd.click_text(s, ".dialog-actions button", "Supprimer")
                    wait_until(lambda: s.ok("list_ccapi_profiles") == [], 20, 0.2, what="the profile deleted")
                    wait_until(lambda: "Aucun profil CCAPI pour l'instant" in (self.panel_text(s, "canon-panel") or ""), 20, 0.2,
                               what="the list emptied")
                    self.assertEqual(s.script("return [...document.querySelectorAll('[data-testid=canon-panel] button')]"
                                              ".filter(b => b.textContent.trim() === 'Créer le premier profil')"
                                              ".map(b => b.title)"), ["Créer le premier profil"])

                with self.subTest("Nikon: a refused code stores nothing; a confirmed one pairs, and the shot arrives"):
                    self.method(s, "nikon")
                    wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=canon-panel]')"), 20, 0.2,
                               what="the Canon panel left")
                    p.click_button("Scanner le réseau")
                    wait_until(lambda: s.script("return [...document.querySelectorAll('.cap-found li')].length") == 1, 30,
                               0.3, what="the body found")
                    p.click_button("Appairer")
                    wait_until(lambda: s.script("return [...document.querySelectorAll('.cap-pin-digits span')]"
                                                ".map(e=>e.textContent)") == ["271", "828"], 30, 0.2, what="the PIN 271 828")
                    shot(s, "05-nikon-pin")
                    p.click_button("Le code ne correspond pas")
                    wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=nikon-pin]')"), 20, 0.2,
                               what="the PIN dropped")
                    self.assertEqual(s.ok("nikon_list_profiles"), [])
                    p.click_button("Scanner le réseau")
                    wait_until(lambda: s.script("return [...document.querySelectorAll('.cap-found li')].length") == 1, 30,
                               0.3, what="the body found again")
                    p.click_button("Appairer")
                    p.click_button("Le code correspond")
                    wait_until(lambda: s.script("return !!document.querySelector('[data-testid=nikon-connected]')"), 30, 0.2,
                               what="the body connected")
                    self.assertEqual([x["cameraName"] for x in s.ok("nikon_list_profiles")], ["Z 6_2001234"])
                    cam.call({"op": "shoot", "name": "DCIM/100NIKON/DSC_0007.JPG", "file": self.nikon_shot})
                    wait_until(lambda: any(x["originalFilename"] == "DSC_0007.JPG" for x in self.photos(s)), 60, 0.3,
                               what="the Nikon shot in the session")
                    shot(s, "06-nikon-connected")
                    # The body's photo buffer opens as a gallery in the viewer's place, read from this computer.
                    buffered = s.ok("nikon_buffer_list")
                    fd.click_text(s, "[data-testid=capture-view] button", "Importer depuis la carte SD")
                    wait_until(lambda: s.script("return document.querySelector('.se-viewer [data-testid=card-gallery]')"
                                                "?.dataset.phase") == "ready", 30, 0.2, what="the buffer gallery read")
                    self.assertEqual(s.script("return document.querySelectorAll('.cap-card-tile').length"), len(buffered))
                    if not buffered:
                        p.wait_text("Aucune photo en attente. Les photos prises entre deux séances arrivent ici", 10)
                    self.assertIsNone(self.panel_text(s, "card-wipe"))
                    fd.click_text(s, "[data-testid=card-gallery] footer button", "Fermer")
                    wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=card-gallery]')"), 20, 0.2,
                               what="the buffer gallery closed")

                with self.subTest("another workstation holds the token: busy, takeover, lost again"):
                    self.method(s, "import")
                    # Stopping the body and releasing the token (locally, then at the central service) on a loaded machine.
                    wait_until(lambda: not s.ok("nikon_status")["connected"], 60, 0.2, what="the body disconnected")
                    wait_until(lambda: s.ok("capture_token_status")["state"] != "holder", 60, 0.2, what="the token released")
                    station = PeerStation(SCOPE)
                    wait_until(lambda: s.ok("capture_token_status")["holderName"] == "Poste Accueil", 30, 0.2,
                               what="the other station seen as holder")
                    self.method(s, "ftp")
                    p.wait_text("La prise de photos est en cours sur le poste « Poste Accueil »", 30)
                    self.assertFalse(s.ok("ftp_get_status")["isRunning"])
                    shot(s, "07-busy")
                    p.click_button("Reprendre la prise de photos ici")
                    wait_until(lambda: s.ok("ftp_get_status")["isRunning"], 60, 0.3, what="FTP started after the takeover")
                    wait_until(lambda: station.heard("takeoverRequest"), 20, 0.2, what="the takeover request at the peer")
                    self.assertEqual(s.ok("capture_token_status")["state"], "holder")
                    # A third workstation takes capture over through the central service.
                    login = json.loads(urllib.request.urlopen(urllib.request.Request(
                        self.mock.url + "/auth/login", data=json.dumps({"email": fe.EMAIL, "password": fe.PASSWORD}).encode(),
                        headers={"Content-Type": "application/json"}), timeout=10).read())
                    claim = json.loads(urllib.request.urlopen(urllib.request.Request(
                        self.mock.url + "/api/capture-token/claim",
                        data=json.dumps({"takeover": False, "force": True, "device_name": "Salle 3"}).encode(),
                        headers={"Content-Type": "application/json", "Authorization": "Bearer " + login["token"]}),
                        timeout=10).read())
                    self.assertTrue(claim["acquired"])
                    p.wait_text("La prise de photos a été reprise par le poste « Salle 3 ».", 30)
                    wait_until(lambda: not s.ok("ftp_get_status")["isRunning"], 20, 0.2, what="FTP stopped")
                    p.wait_text("La prise de photos est en cours sur le poste « Salle 3 »")
                    shot(s, "08-taken-over")
                    p.click_button("OK")
                    wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=capture-taken-over]')"), 10,
                               0.1, what="the banner closed")

                self.assertEqual(len(self.photos(s)), 8)
                this_run = s.log_text()
                self.assert_clean_log(this_run)
                self.assertNotIn(password, this_run)
        finally:
            # A failure above must not leave the peer station running (it holds the
            # test's output open until its lifetime ends).
            if station:
                station.stop()


if __name__ == "__main__":
    missing = [t for t in ("convert", "Xvfb", "WebKitWebDriver", "nsenter", "ip") if shutil.which(t) is None]
    if missing:
        print("test_capture_screens: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
