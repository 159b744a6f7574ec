#!/usr/bin/env python3
"""The photo import called through the real ostrel window (tests/e2e
harness): a new catalog, a patient and a session following a built-in
scenario, then `ingest_import_files` with a folder of JPEG and PNG files the
way the import panel calls it; the session's photo count, the files on disk,
the capture-guide steps and the ingest: events the page received.

usage: import_e2e.py [PATH_TO_OSTREL]
"""
import hashlib
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from ostrel_e2e import Session  # noqa: E402

BINARY = None


def make_image(path, size, colour):
    subprocess.run(["convert", "-size", size, "gradient:%s-white" % colour, path], check=True)


class ImportInTheWindow(unittest.TestCase):
    def test_import_folder_into_new_catalog(self):
        with Session(BINARY) as s:
            source = os.path.join(s.home, "A importer")
            os.makedirs(source)
            make_image(os.path.join(source, "face.jpg"), "120x80", "red")
            make_image(os.path.join(source, "profil.JPG"), "90x60", "blue")
            make_image(os.path.join(source, "sourire.png"), "64x64", "green")
            with open(os.path.join(source, "notes.txt"), "w") as f:
                f.write("pas une photo")

            catalog = os.path.join(s.home, "Catalogue")
            s.ok("catalog_create", {"params": {"path": catalog}})
            patient = s.ok("patient_create", {"params": {"nom": "Martin", "prenom": "Léa"}})
            session = s.ok("session_create", {"params": {
                "patientId": patient, "title": "Bilan", "scenarioId": "scn_ortho_abo"}})

            photos = s.ok("ingest_import_files", {"paths": [source], "patientId": patient, "sessionId": session})
            self.assertEqual(sorted(p["filename"] for p in photos), ["face.jpg", "profil.JPG", "sourire.png"])
            self.assertEqual([p["scenarioStepPosition"] for p in photos], [0, 1, 2])
            for p in photos:
                self.assertEqual(p["sessionId"], session)
                self.assertTrue(os.path.isfile(p["proxyPath"]), p["proxyPath"])
                self.assertTrue(os.path.isfile(p["thumbPath"]), p["thumbPath"])

            listed = s.ok("session_list_by_patient", {"patientId": patient})
            self.assertEqual(listed[0]["photosCount"], 3)

            media = os.path.join(catalog, "media", "patients", patient, "sessions", session)
            raws = sorted(os.listdir(os.path.join(media, "raw")))
            self.assertEqual(len(raws), 3)
            self.assertEqual(len(os.listdir(os.path.join(media, "proxy"))), 3)
            self.assertEqual(len(os.listdir(os.path.join(media, "thumbs"))), 3)
            by_id = {p["id"]: p for p in photos}
            for name in raws:
                photo = by_id[os.path.splitext(name)[0]]
                with open(os.path.join(media, "raw", name), "rb") as a, \
                        open(os.path.join(source, photo["filename"]), "rb") as b:
                    self.assertEqual(hashlib.sha256(a.read()).digest(), hashlib.sha256(b.read()).digest())

            # The same folder again: three duplicates, nothing new on disk.
            again = s.ok("ingest_import_files", {"paths": [source], "patientId": patient, "sessionId": session,
                                                 "recursive": True})
            self.assertEqual(again, [])
            self.assertEqual(len(os.listdir(os.path.join(media, "raw"))), 3)

            s.wait_events("ingest:import_complete", 2)
            complete = [e["payload"] for e in s.events("ingest:import_complete")]
            self.assertEqual(complete[0]["imported"], 3)
            self.assertEqual(complete[0]["skippedExtensions"], [".txt"])
            self.assertEqual(complete[1]["duplicates"], 3)
            self.assertEqual(len(s.events("ingest:done")), 3)

            # Refusals reach the page as the command's error.
            self.assertEqual(s.call("ingest_import_files", {"paths": [], "patientId": "../x", "sessionId": session}),
                             {"err": "Identifiant de patient invalide : un nom de dossier simple est attendu"})
            bad = s.call("ingest_import_files", {"patientId": patient, "sessionId": session})
            self.assertIn("paths", bad["err"])


if __name__ == "__main__":
    top = os.path.dirname(os.path.dirname(HERE))
    BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.environ.get("OSTREL_BUILD_DIR", os.path.join(top, "build")), "ostrel")
    unittest.main(argv=sys.argv[:1])
