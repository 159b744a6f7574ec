#!/usr/bin/env python3
"""Case sending by code in the real window, through the page's bridge: the
program is paired with the office-server double, a code is made for a case
of the catalog it opened (envoi_creer_code), the sendings are listed
(envoi_mes_envois) and one is withdrawn (envoi_annuler_code); the code, typed
in lower case, is read (envoi_lire_code) and, with a second catalog open,
picked up through the relay double (envoi_retirer) with its envoi:retrait
events, the double then marking the sending picked up; a cancel with no
pick-up running changes nothing (envoi_retrait_annuler)."""
import argparse
import base64
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session  # noqa: E402  (moves this script into a network namespace of its own)
from test_receiver_link import OfficeDouble, start_relay  # noqa: E402

BINARY = None
ALIAS = "K7Q2M"
PRACTITIONER = "P-CODE"


class CodeInTheWindow(unittest.TestCase):
    def test_create_list_withdraw_read_pick_up(self):
        work = tempfile.mkdtemp(prefix="ostrel-envoi-code-e2e-")
        self.addCleanup(shutil.rmtree, work, True)
        office = OfficeDouble(os.path.join(work, "office"))
        self.addCleanup(office.close)
        with Session(BINARY) as s:
            root = os.path.join(work, "catalogue")
            s.ok("catalog_create", {"params": {"path": root}})
            original = os.path.join(root, "IMG_0001.JPG")
            subprocess.run(["convert", "-size", "320x240", "xc:teal", "-quality", "90", original], check=True)
            digest = subprocess.run(["b3sum", "--no-names", original], capture_output=True, text=True,
                                    check=True).stdout[:64]
            db = sqlite3.connect(os.path.join(root, "catalog.db"), timeout=30)
            with db:
                db.execute("INSERT INTO patients (id, nom, prenom) VALUES ('pc', 'Durand', 'Léa')")
                db.execute("INSERT INTO sessions (id, patient_id) VALUES ('sc', 'pc')")
                db.execute("INSERT INTO photos (id, session_id, original_filename, mime_type, byte_size, "
                           "raw_content_hash, raw_path) VALUES ('ph-c', 'sc', 'IMG_0001.JPG', 'image/jpeg', ?, ?, ?)",
                           (os.path.getsize(original), digest, "IMG_0001.JPG"))
                db.execute("INSERT INTO clinical_cases (id, title, photo_ids) VALUES ('case-c', 'Bilan', '[\"ph-c\"]')")
            db.close()

            fp = office.info["certs"]["valid"]["fingerprint"]
            s.ok("receiver_pair", {"address": f"127.0.0.1:{office.port}", "expectedFingerprint": fp,
                                   "code": "abcd-2345", "practitionerId": PRACTITIONER, "practitionerLabel": None,
                                   "label": None, "remote": None})
            # What the office server holds for the sending: the case as a package carries it.
            package = s.ok("envoi_ecrire", {"caseId": "case-c", "garderIdentite": False, "titre": "Par code",
                                            "chemin": os.path.join(work, "Par code"), "emetteur": "Dr Code"})
            with zipfile.ZipFile(package["chemin"]) as z:
                contenu = json.loads(z.read("envoi.json"))
                contenu["lignes"] = [json.loads(l) for l in z.read("lignes.jsonl").decode().splitlines() if l.strip()]
                contenu["originaux"] = {n.split("/", 1)[1]: base64.b64encode(z.read(n)).decode()
                                        for n in z.namelist() if n.startswith("originaux/")}
            office.envois({"contenu": contenu})

            args = {"practitionerId": PRACTITIONER, "remote": None, "serveurs": [{"id": "rcv", "envoiAlias": ALIAS}],
                    "caseId": "case-c", "photoIds": None, "titre": "Par code", "garderIdentite": False, "jours": 7,
                    "emetteur": "Dr Code"}
            code = s.ok("envoi_creer_code", args)
            self.assertEqual(list(code), ["id", "code", "expireLe", "photos", "poids", "avertissements"])
            self.assertRegex(code["code"], r"^[A-HJ-NP-Z2-9]{5}(-[A-HJ-NP-Z2-9]{5}){4}$")
            self.assertTrue(code["code"].startswith(ALIAS))
            self.assertEqual(code["photos"], 1)
            self.assertEqual(s.call("envoi_creer_code", dict(args, serveurs=[])).get("err"),
                             "Le serveur du cabinet n'est pas encore connu du cloud Ostrel. Contactez-nous.")
            other = s.ok("envoi_creer_code", args)

            listed = s.ok("envoi_mes_envois", {"practitionerId": PRACTITIONER, "remote": None})
            self.assertEqual([e["id"] for e in listed], [code["id"], other["id"]])
            self.assertEqual([e["etat"] for e in listed], ["attente", "attente"])
            self.assertIsNone(s.ok("envoi_annuler_code", {"practitionerId": PRACTITIONER, "remote": None,
                                                          "id": other["id"]}))
            listed = s.ok("envoi_mes_envois", {"practitionerId": PRACTITIONER, "remote": None})
            self.assertEqual([e["etat"] for e in listed], ["attente", "annule"])

            typed = " " + code["code"].lower().replace("-", " ") + "\n"
            self.assertEqual(s.ok("envoi_lire_code", {"code": typed}), ALIAS)
            self.assertEqual(s.call("envoi_lire_code", {"code": "K7Q2M-0"}).get("err"),
                             "Le caractère « 0 » ne fait pas partie des codes Ostrel. Vérifiez le code reçu.")
            self.assertIsNone(s.ok("envoi_retrait_annuler", {}))

            # The colleague's side: another catalog, the relay double bridging to the office server.
            relay_url = f"ws://127.0.0.1:{start_relay(self, {ALIAS: f'127.0.0.1:{office.port}'})}/"
            root2 = os.path.join(work, "catalogue-2")
            s.ok("catalog_create", {"params": {"path": root2}})
            recu = s.ok("envoi_retirer", {"code": typed, "relayUrl": relay_url})
            self.assertEqual(list(recu), ["casId", "titre", "photos", "dejaPresent", "fichiersNonRanges",
                                          "photosTouchees", "emetteur"])
            self.assertEqual((recu["photos"], recu["dejaPresent"], recu["emetteur"]), (1, False, "Dr Code"), recu)
            steps = [e["payload"]["etape"] for e in s.events("envoi:retrait")]
            self.assertEqual(steps[0], "connexion")
            self.assertEqual(steps[-1], "ouverture")
            self.assertIn("photos", steps)
            db2 = sqlite3.connect(os.path.join(root2, "catalog.db"), timeout=30)
            raw = db2.execute("SELECT raw_path FROM photos WHERE raw_content_hash = ?", (digest,)).fetchone()[0]
            db2.close()
            with open(original, "rb") as a, open(raw if os.path.isabs(raw) else os.path.join(root2, raw), "rb") as b:
                self.assertEqual(a.read(), b.read())
            self.assertEqual([e["etat"] for e in office.envois()], ["retire", "annule"])
            self.assertEqual(s.call("envoi_retirer", {"code": typed, "relayUrl": relay_url}).get("err"),
                             "Cet envoi a déjà été reçu : un code ne sert qu'une fois. "
                             "Demandez un nouveau code à votre confrère.")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts")
    args, rest = parser.parse_known_args()
    BINARY = args.binary
    unittest.main(argv=[sys.argv[0]] + rest)
