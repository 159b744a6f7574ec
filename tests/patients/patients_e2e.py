#!/usr/bin/env python3
"""The catalog and patient commands in the real ostrel window (Xvfb +
WebKitWebDriver), called through the page's bridge as the front end calls
them: a catalog created in a temporary folder, a patient created and listed.

usage: tests/patients/patients_e2e.py BINARY
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from ostrel_e2e import Session, wait_until  # noqa: E402

BINARY = None


class PatientsInTheWindow(unittest.TestCase):
    def test_create_catalog_patient_and_list(self):
        with tempfile.TemporaryDirectory(prefix="ostrel-e2e-catalog-") as tmp:
            root = os.path.join(tmp, "Catalogue Cabinet")
            with Session(BINARY) as s:
                self.assertEqual(s.call("patient_list"), {"err": "Catalogue non ouvert"})
                db = s.ok("catalog_create", {"params": {"path": root, "practitioner_id": "prat-e2e"}})
                self.assertEqual(db, os.path.join(root, "catalog.db"))
                self.assertTrue(os.path.isfile(db))
                self.assertTrue(os.path.isdir(os.path.join(root, "media")))
                self.assertEqual(s.call("catalog_is_open"), {"ok": True})
                pid = s.ok("patient_create", {"params": {"nom": "Lefèvre", "prenom": "Hélène",
                                                         "dateNaissance": "1984-02-29"}})
                self.assertEqual(len(pid), 36)
                rows = s.ok("patient_list", {"search": "Lef"})
                self.assertEqual([r["id"] for r in rows], [pid])
                self.assertEqual(rows[0]["nom"], "Lefèvre")
                self.assertEqual(rows[0]["externalSystem"], "manual")
                matches = s.ok("patient_search_by_name", {"nom": "LEFEVRE", "prenom": "helene",
                                                          "dateNaissance": "1984-02-29"})
                self.assertEqual([(m["id"], m["dateRelation"]) for m in matches], [(pid, "same")])
                self.assertEqual(s.call("catalog_create", {"params": {"path": root, "practitioner_id": "prat-e2e"}}),
                                 {"err": "Ce dossier contient déjà VOTRE catalogue. Ouvrez-le au lieu d'en créer un "
                                         "nouveau."})
                self.assertIn("patient_list", s.ok("perf_take"))

    def test_trash_and_the_clean_up_at_opening(self):
        with tempfile.TemporaryDirectory(prefix="ostrel-e2e-trash-") as tmp:
            root = os.path.join(tmp, "Catalogue")
            picture = os.path.join(tmp, "IMG_1.jpg")
            subprocess.run(["convert", "-size", "300x200", "gradient:red-blue", picture], check=True)
            with Session(BINARY) as s:
                s.ok("catalog_create", {"params": {"path": root, "practitioner_id": None}})
                s.ok("patient_create", {"params": {"id": "p1", "nom": "Durand", "prenom": "Léa"}})
                photo = s.ok("ingest_import_files", {"paths": [picture], "patientId": "p1", "sessionId": "s1"})[0]
                session = os.path.join(root, "media", "patients", "p1", "sessions", "s1")
                # What a killed import leaves: a staged copy and a proxy with no row.
                left = [os.path.join(session, ".staging", "x.proxy.jpg"), os.path.join(session, "proxy", "x.jpg")]
                for path in left:
                    with open(path, "wb") as f:
                        f.write(b"left behind")
                    os.utime(path, (1, 1))
                lines = s.log_text().count("[Catalogue] Nettoyage à l'ouverture : ")
                self.assertTrue(s.ok("catalog_open", {"path": root}))
                wait_until(lambda: s.log_text().count("[Catalogue] Nettoyage à l'ouverture : ") > lines,
                           what="the clean-up line")
                self.assertIn("[Catalogue] Nettoyage à l'ouverture : 2 fichier(s) laissé(s) par une interruption "
                              "supprimé(s), 22 octet(s)", s.log_text())
                self.assertFalse(any(os.path.exists(p) for p in left))
                self.assertTrue(os.path.exists(photo["proxyPath"]))
                # A photo whose three files are gone does not come back from the trash.
                s.ok("photo_delete", {"photoId": photo["id"]})
                for name in ("raw", "proxy", "thumbs"):
                    for f in os.listdir(os.path.join(session, name)):
                        os.remove(os.path.join(session, name, f))
                err = s.call("trash_restore", {"rootId": photo["id"]})["err"]
                self.assertTrue(err.startswith("Restauration impossible : l'original, l'aperçu et la vignette de 1 "
                                               "photo(s) sont introuvables (IMG_1.jpg)"), err)
                self.assertEqual(len(s.ok("trash_list")), 1)
                s.ok("trash_purge", {"rootId": photo["id"]})
                self.assertEqual(s.ok("trash_list"), [])


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
