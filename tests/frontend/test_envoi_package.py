#!/usr/bin/env python3
"""Case sending by package file in the real window, through the page's
bridge: a case added to the catalog the program opened is previewed and
written as a ".ostrel" package (progress events), the package's manifest is
read back and imported into a second catalog, a cancel with no write
running changes nothing, the start-up package is empty, and a second launch naming the package announces it with
"envoi:fichier-ouvert"."""
import argparse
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
from ostrel_e2e import Session  # noqa: E402  (moves this script into a network namespace of its own)

BINARY = None


class PackageInTheWindow(unittest.TestCase):
    def test_preview_write_read_second_launch(self):
        work = tempfile.mkdtemp(prefix="ostrel-envoi-e2e-")
        self.addCleanup(shutil.rmtree, work, True)
        with Session(BINARY) as s:
            root = os.path.join(work, "catalogue")
            s.ok("catalog_create", {"params": {"path": root}})
            db_path = os.path.join(root, "catalog.db")
            original = os.path.join(root, "IMG_0001.JPG")
            subprocess.run(["convert", "-size", "64x48", "xc:teal", original], check=True)
            digest = subprocess.run(["b3sum", "--no-names", original], capture_output=True, text=True,
                                    check=True).stdout[:64]
            db = sqlite3.connect(db_path, timeout=30)
            with db:
                db.execute("INSERT INTO patients (id, nom, prenom) VALUES ('pe2e', 'Durand', 'Léa')")
                db.execute("INSERT INTO sessions (id, patient_id) VALUES ('se2e', 'pe2e')")
                db.execute("INSERT INTO photos (id, session_id, original_filename, mime_type, byte_size, "
                           "raw_content_hash, raw_path) VALUES ('ph-e2e', 'se2e', 'IMG_0001.JPG', 'image/jpeg', ?, ?, ?)",
                           (os.path.getsize(original), digest, "IMG_0001.JPG"))
                db.execute("INSERT INTO clinical_cases (id, title, photo_ids) VALUES ('case-e2e', 'Bilan', "
                           "'[\"ph-e2e\"]')")
            db.close()

            preview = s.ok("envoi_apercu", {"caseId": "case-e2e", "garderIdentite": False})
            self.assertEqual(preview["photos"], 1, preview)
            self.assertEqual(preview["fichiersIntrouvables"], 0, preview)
            self.assertEqual(s.call("envoi_apercu", {"garderIdentite": False}).get("err"), "Rien à envoyer.")

            self.assertIsNone(s.ok("envoi_annuler", {}))
            target = os.path.join(work, "Bilan")
            written = s.ok("envoi_ecrire", {"caseId": "case-e2e", "garderIdentite": False, "chemin": target,
                                            "titre": None, "emetteur": "Dr E2E"})
            self.assertEqual(written["chemin"], target + ".ostrel")
            self.assertEqual(written["poids"], os.path.getsize(target + ".ostrel"))
            events = s.wait_events("envoi:progression", 1)
            self.assertLessEqual(len(events), 101)
            with zipfile.ZipFile(target + ".ostrel") as z:
                self.assertIsNone(z.testzip())
                self.assertEqual([i.filename for i in z.infolist()],
                                 ["envoi.json", "lignes.jsonl", "originaux/" + digest])
                with open(original, "rb") as f:
                    self.assertEqual(z.read("originaux/" + digest), f.read())
                self.assertNotIn(b"Durand", z.read("lignes.jsonl"))

            manifest = s.ok("envoi_lire_manifeste", {"chemin": target + ".ostrel"})
            self.assertEqual(list(manifest), ["format", "catalogue", "appli", "creeLe", "casId", "titre", "photos",
                                              "poids", "identiteGardee", "emetteur"])
            self.assertEqual((manifest["casId"], manifest["titre"], manifest["emetteur"]),
                             ("case-e2e", "Bilan", "Dr E2E"))
            self.assertIsNone(s.ok("envoi_fichier_demarrage", {}))

            # Imported into a second catalog: rows, the original byte-equal
            # in its session's folder, a proxy and a thumbnail.
            root2 = os.path.join(work, "catalogue-2")
            s.ok("catalog_create", {"params": {"path": root2}})
            report = s.ok("envoi_importer", {"chemin": target + ".ostrel"})
            self.assertEqual(list(report), ["casId", "titre", "photos", "dejaPresent", "fichiersNonRanges",
                                            "photosTouchees"])
            self.assertEqual((report["casId"], report["photos"], report["dejaPresent"], report["fichiersNonRanges"]),
                             ("case-e2e", 1, False, 0), report)
            db2 = sqlite3.connect(os.path.join(root2, "catalog.db"), timeout=30)
            raw, proxy, thumb = db2.execute("SELECT raw_path, proxy_path, thumb_path FROM photos WHERE id = ?",
                                            (report["photosTouchees"][0],)).fetchone()
            db2.close()
            resolve = lambda p: p if os.path.isabs(p) else os.path.join(root2, p)  # noqa: E731
            with open(original, "rb") as a, open(resolve(raw), "rb") as b:
                self.assertEqual(a.read(), b.read())
            self.assertTrue(os.path.isfile(resolve(proxy)) and os.path.isfile(resolve(thumb)))
            again = s.ok("envoi_importer", {"chemin": target + ".ostrel"})
            self.assertTrue(again["dejaPresent"], again)
            self.assertEqual(s.call("envoi_importer", {"chemin": original}).get("err"),
                             "Ce fichier n'est pas un envoi Ostrel, ou il est abîmé.")

            s.launch_second(target + ".ostrel")
            opened = s.wait_events("envoi:fichier-ouvert", 1, timeout=30)
            self.assertEqual(opened[0]["payload"], target + ".ostrel")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts")
    args, rest = parser.parse_known_args()
    BINARY = args.binary
    unittest.main(argv=[sys.argv[0]] + rest)
