#!/usr/bin/env python3
"""Edited thumbnails and develop presets in the real ostrel window (Xvfb +
WebKitWebDriver), called through the page's bridge as the front end calls
them: a photo is imported, edited, its thumbnail regenerated through the
queue and found in the cache folder; every thumbnail and preset command is
called once.

usage: tests/thumbnails/thumbnails_e2e.py BINARY
"""
import os
import sqlite3
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from ostrel_e2e import Session  # noqa: E402

BINARY = None


def jpeg(path, size, spec="gradient:orange-navy"):
    subprocess.run(["convert", "-size", size, spec, path], check=True)


class ThumbnailsInTheWindow(unittest.TestCase):
    def test_edit_regenerate_and_presets(self):
        with Session(BINARY) as s:
            source = os.path.join(s.home, "A importer")
            os.makedirs(source)
            jpeg(os.path.join(source, "face.jpg"), "640x480")
            catalog = os.path.join(s.home, "Catalogue")
            s.ok("catalog_create", {"params": {"path": catalog}})
            patient = s.ok("patient_create", {"params": {"nom": "Martin", "prenom": "Léa"}})
            session = s.ok("session_create", {"params": {"patientId": patient, "title": "Bilan"}})
            photos = s.ok("ingest_import_files", {"paths": [source], "patientId": patient, "sessionId": session})
            self.assertEqual(len(photos), 1)
            photo = photos[0]["id"]
            proxy = photos[0]["proxyPath"]
            cache = os.path.join(s.home, ".cache", "io.ostrel.desktop", "thumbnails")

            # An edit queues the photo; a forced regeneration renders it again.
            s.ok("photo_add_edit", {"photoId": photo, "editType": "adjustment", "parameterPath": "exposure",
                                    "parameterValue": "0.8"})
            s.wait_events("thumbnail-generated", 1, timeout=120)
            self.assertIsNone(s.ok("regenerate_photo_thumbnail", {"photoId": photo, "force": True}))
            events = s.wait_events("thumbnail-generated", 2, timeout=120)
            last = events[-1]["payload"]
            self.assertEqual(last["photoId"], photo)
            stored = last["cachedThumbnailPath"]
            self.assertEqual(os.path.dirname(stored), cache)
            self.assertTrue(os.path.isfile(stored))
            with sqlite3.connect(os.path.join(catalog, "catalog.db"), timeout=10) as db:
                (recorded,) = db.execute("SELECT cached_thumbnail_path FROM photos WHERE id = ?", (photo,)).fetchone()
            self.assertEqual(recorded, os.path.basename(stored))
            mine = [n for n in os.listdir(cache) if n.startswith(photo + "_cached")]
            self.assertEqual(mine, [os.path.basename(stored)])

            # The renders the editor asks for directly.
            args = {"proxyPath": proxy, "rotation": 90, "flipH": False, "flipV": False, "crop": None,
                    "adjustments": {"exposure": 0.8}, "thumbSize": 200}
            direct = s.ok("generate_thumbnail_from_proxy_gpu", args)
            self.assertEqual(direct[:2], [255, 216])
            cached = s.ok("generate_thumbnail_cached", dict(args, photoId=photo, forceRegen=False))
            again = s.ok("generate_thumbnail_cached", dict(args, photoId=photo, forceRegen=False))
            self.assertEqual(cached, again)
            saved = s.ok("save_edited_thumbnail", {"photoId": photo, "thumbnailBytes": cached})
            self.assertTrue(os.path.isfile(saved))
            self.assertEqual(s.call("save_edited_thumbnail", {"photoId": "../x", "thumbnailBytes": [1]}),
                             {"err": 'Identifiant de photo invalide: "../x"'})
            stats = s.ok("thumbnail_cache_stats")
            self.assertGreaterEqual(stats["totalFiles"], 2)
            self.assertIsNone(s.ok("generate_session_thumbnails_progressive", {"sessionId": session}))
            progress = s.wait_events("thumbnail-progress", 1)
            self.assertEqual(progress[-1]["payload"], {"completed": 0, "sessionId": session, "total": 1})
            self.assertIsNone(s.ok("cancel_thumbnail_generation"))
            self.assertIsNone(s.ok("thumbnail_cache_clear"))
            self.assertEqual(os.listdir(cache), [])

            # Presets.
            pid = s.ok("preset_create", {"params": {"name": "Ortho", "exposure": 0.1,
                                                    "lumaCurvePoints": [[0, 0], [1, 1]]}})
            self.assertTrue(pid.startswith("preset_"))
            self.assertIsNone(s.ok("preset_update", {"presetId": pid, "params": {"tint": 2}}))
            got = s.ok("preset_get", {"presetId": pid})
            self.assertEqual(got["exposure"], 0.10000000149011612)
            self.assertEqual(got["lumaCurve"], [[0.0, 0.0], [1.0, 1.0]])
            self.assertEqual(got["tint"], 2.0)
            self.assertIsNone(s.ok("preset_set_default_for_raw", {"presetId": pid}))
            self.assertEqual(s.call("preset_set_default_for_raw", {"presetId": "preset_inconnu"}),
                             {"err": "Preset not found: Query returned no rows"})
            listed = s.ok("preset_list")
            self.assertEqual([(p["id"], p["isDefaultForRawImport"]) for p in listed], [(pid, True)])
            self.assertIsNone(s.ok("preset_delete", {"presetId": pid}))
            self.assertEqual(s.ok("preset_list"), [])


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
