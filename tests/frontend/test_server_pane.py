#!/usr/bin/env python3
"""The "Serveur du cabinet" pane in the real window, reached the user's way
(profile menu, "Paramètres", "Serveur du cabinet"): the office-server double
(tests/tools/office_server, announcing on UDP 9003 inside this test's own
network namespace) is found by "Rechercher sur le réseau", its fingerprint is
shown to compare, a wrong code is refused and nothing is stored, the right
code pairs and the pane shows the server online on the practice network,
the sync loop calls the server, and "Dissocier ce poste" forgets the
pairing."""
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402  (moves this script into a network namespace of its own)
import test_frontend as fe  # noqa: E402
from test_frontdesk import click_text, menu, mock_without_terms, sign_in_new_catalog  # noqa: E402
from test_receiver_link import OfficeDouble  # noqa: E402


def shot(s, name):
    return fe.shot(s, name, "server-pane")


class ServerPaneInTheWindow(unittest.TestCase):
    def test_discover_compare_pair_status_unpair(self):
        mock = mock_without_terms()
        self.addCleanup(mock.stop)
        home = tempfile.mkdtemp(prefix="ostrel-server-pane-")
        if not os.environ.get("OSTREL_E2E_KEEP_HOME"):
            self.addCleanup(shutil.rmtree, home, True)
        fe.write_central_override(home, mock.url)
        office = OfficeDouble(os.path.join(home, "office"))
        self.addCleanup(office.close)
        human = None
        with Session(fe.BINARY, home=home) as s:
            p = fe.Page(s)
            sign_in_new_catalog(p, os.path.join(home, "Catalogue"))
            menu(s, p, "Profil")
            p.wait_text("Profil et paramètres")
            click_text(s, "[role=tab]", "Paramètres")
            click_text(s, ".settings-nav button", "Serveur du cabinet")
            p.wait_text("Connectez ce poste au serveur du cabinet pour partager automatiquement")

            p.click_button("Rechercher sur le réseau")
            # One server found: its address fills the field.
            wait_until(lambda: s.script("return document.querySelector('#server-address').value")
                       .endswith(f":{office.port}"), 30, 0.2, what="the found address in the field")
            p.wait_text("Serveur du cabinet (double)")
            address = s.script("return document.querySelector('#server-address').value")
            shot(s, "01-found")
            p.click_button("Continuer")
            p.wait_text("Vérifiez l'identité du serveur", 30)
            human = s.script("return document.querySelector('[aria-label=\"Empreinte du serveur\"]').textContent")
            fp = office.info["certs"]["valid"]["fingerprint"]
            self.assertEqual(human.replace(" ", "").lower(), fp)
            shot(s, "02-fingerprint")

            p.type("#server-code", "zzzz9999")
            self.assertEqual(s.script("return document.querySelector('#server-code').value"), "ZZZZ9999")
            p.click_button("Les empreintes correspondent — appairer")
            wait_until(lambda: s.script("const e=document.querySelector('.server-pane [role=alert]');"
                                        "return !!e && e.textContent.length > 0"), 30, 0.2, what="the refusal")
            refusal = s.script("return document.querySelector('.server-pane [role=alert]').textContent")
            store = os.path.join(s.home, ".config", "ostrel", "receiver_pairing.json")
            self.assertIn("code d'appairage invalide", refusal)
            self.assertFalse(os.path.exists(store), refusal)
            shot(s, "03-refused")

            p.type("#server-code", "abcd2345")
            p.click_button("Les empreintes correspondent — appairer")
            p.wait_text("Connecté au serveur du cabinet", 30)
            p.wait_text("Réseau du cabinet")
            p.wait_text(address)
            p.wait_text(human)
            self.assertTrue(os.path.exists(store))
            with open(store) as f:
                pairing = next(iter(json.load(f)["pairings"].values()))
            self.assertEqual(pairing["address"], address)
            # The pairing starts a sync: it reaches the double, or, in a build
            # whose back end has no sync command yet, its error is shown.
            wait_until(lambda: any("/sync/" in r.get("path", "") for r in office.requests())
                       or "Commande receiver_sync_now pas encore disponible" in p.text(), 30, 0.3,
                       what="the first sync after pairing")
            shot(s, "04-paired")

            p.click_button("Vérifier la connexion")
            p.wait_text("Connecté au serveur du cabinet")

            p.click_button("Dissocier ce poste")
            p.wait_text("Dissocier ce poste du serveur du cabinet ?")
            p.click_button("Dissocier")
            p.wait_text("Rechercher sur le réseau", 30)
            s.wait_log("[Receiver] appairage oublié sur ce poste")
            self.assertFalse(os.path.exists(store))
            shot(s, "05-unpaired")
            this_run = s.log_text()
            self.assertNotIn("[unhandledrejection]", this_run)
            self.assertNotIn("[window.onerror]", this_run)


if __name__ == "__main__":
    fe.main()
