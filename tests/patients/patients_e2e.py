#!/usr/bin/env python3
"""The catalog and patient commands in the real ostrel window (Xvfb +
WebKitWebDriver), called through the page's bridge as the front end calls
them: a catalog created in a temporary folder, a patient created and listed.

usage: tests/patients/patients_e2e.py BINARY
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from ostrel_e2e import Session  # noqa: E402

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


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
