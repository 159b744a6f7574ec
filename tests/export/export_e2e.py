#!/usr/bin/env python3
"""The export commands in the real ostrel window (Xvfb + WebKitWebDriver),
called through the page's bridge as the front end calls them: two photos in
a session, export_start with a recipe, the files waited for and read back
with exiftool; the queue, recipe, history, settings, consolidation and
open_in_explorer commands once each.

usage: tests/export/export_e2e.py BINARY
"""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from ostrel_e2e import Session  # noqa: E402

BINARY = None


def exiftool(path, *tags):
    out = subprocess.run(["exiftool", "-j", "-n", *tags, path], check=True, capture_output=True, text=True).stdout
    return json.loads(out)[0]


class ExportInTheWindow(unittest.TestCase):
    def test_export_two_photos_and_every_command(self):
        with tempfile.TemporaryDirectory(prefix="ostrel-e2e-export-") as tmp:
            bin_dir = os.path.join(tmp, "bin")
            os.makedirs(bin_dir)
            opened = os.path.join(tmp, "opened.txt")
            with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
                # Written aside then renamed: the test reads it as soon as it exists.
                f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened + ".part' && mv '" + opened + ".part' '"
                        + opened + "'\n")
            os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
            env = {"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")}
            with Session(BINARY, env=env) as s:
                catalog = os.path.join(s.home, "Catalogue")
                db = s.ok("catalog_create", {"params": {"path": catalog}})
                patient = s.ok("patient_create", {"params": {"nom": "Dupont", "prenom": "Jean"}})
                session = s.ok("session_create", {"params": {"patientId": patient, "title": "Contrôle"}})

                # Two photos of the session: proxies made with ImageMagick,
                # the first one's original carrying EXIF and GPS.
                rows = []
                for i, size in ((1, "600x400"), (2, "300x500")):
                    proxy = os.path.join(catalog, f"proxy{i}.jpg")
                    subprocess.run(["convert", "-size", size, "gradient:red-blue", proxy], check=True)
                    rows.append((f"photo-{i}", session, f"IMG_{i}.JPG", f"proxy{i}.jpg",
                                 int(size.split("x")[0]), int(size.split("x")[1])))
                subprocess.run(["exiftool", "-q", "-overwrite_original", "-Make=Canon", "-Model=EOS R5",
                                "-GPSLatitude=48.85", "-GPSLatitudeRef=N", os.path.join(catalog, "proxy1.jpg")],
                               check=True)
                con = sqlite3.connect(db, timeout=10)
                con.executemany("INSERT INTO photos (id, session_id, original_filename, proxy_path, raw_path, width,"
                                " height) VALUES (?, ?, ?, ?, 'proxy' || substr(?, 7) || '.jpg', ?, ?)",
                                [(r[0], r[1], r[2], r[3], r[0], r[4], r[5]) for r in rows])
                con.execute("UPDATE photos SET exif_json = ? WHERE id = 'photo-1'",
                            (json.dumps({"make": "Canon", "model": "EOS R5", "iso": 200}),))
                con.commit()
                con.close()

                recipe = s.ok("export_recipe_create", {"input": {
                    "name": "Web 256", "scaleMode": "long_edge", "scaleValue": 256, "quality": 80,
                    "namingTemplate": "{{patient_name}}_{{original_name}}"}})
                out = os.path.join(tmp, "Exports")
                ids = s.ok("export_start", {"input": {
                    "photoIds": ["photo-1", "photo-2"], "recipeIds": [recipe["id"]],
                    "outputFolder": os.path.join(out, "{{patient_name}}")}})
                self.assertEqual(len(ids), 2)

                deadline = time.time() + 120
                while time.time() < deadline:
                    stats = s.ok("export_queue_stats")
                    if stats["completed"] + stats["failed"] == 2:
                        break
                    time.sleep(0.5)
                items = s.ok("export_queue_list")
                self.assertEqual([i["status"] for i in items], ["completed", "completed"], items)
                self.assertEqual(len(items[0]), 18)
                first = items[0]["outputPath"]
                self.assertEqual(first, os.path.join(out, "Jean Dupont", "Dupont_Jean_IMG_1.JPG.jpg"))
                meta = exiftool(first, "-ImageWidth", "-ImageHeight", "-Make", "-Orientation", "-GPSLatitude",
                                "-ICC_Profile:ProfileDescription")
                self.assertEqual((meta["ImageWidth"], meta["ImageHeight"]), (256, 171))
                self.assertEqual(meta["Make"], "Canon")
                self.assertEqual(meta.get("Orientation", 1), 1)
                self.assertNotIn("GPSLatitude", meta)
                self.assertIn("ProfileDescription", meta)
                second = exiftool(items[1]["outputPath"], "-ImageWidth", "-ImageHeight")
                self.assertEqual((second["ImageWidth"], second["ImageHeight"]), (154, 256))

                statuses = [e for e in s.events("export_status")]
                self.assertEqual(len([e for e in statuses if e["payload"]["status"] == "completed"]), 2)
                self.assertGreaterEqual(len(s.events("export_progress")), 20)

                # The other queue commands.
                self.assertFalse(s.ok("export_queue_cancel", {"itemId": ids[0]}))
                self.assertFalse(s.ok("export_queue_retry", {"itemId": ids[0]}))
                self.assertEqual(s.ok("export_queue_clear"), 2)

                # Recipes and history.
                self.assertEqual(s.ok("export_recipe_get", {"id": recipe["id"]})["scaleValue"], 256)
                self.assertEqual(s.ok("export_recipe_update", {"id": recipe["id"], "input": {"name": "Web"}})["name"],
                                 "Web")
                self.assertTrue(s.ok("export_recipe_toggle", {"id": recipe["id"], "enabled": False}))
                self.assertEqual(len(s.ok("export_recipe_list")), 4)
                self.assertTrue(s.ok("export_recipe_delete", {"id": recipe["id"]}))
                hid = s.ok("export_history_add", {"recipeName": "Web", "destinationType": "folder",
                                                  "destinationDetail": out, "photosCount": 2, "totalSizeBytes": 1,
                                                  "status": "completed", "errorMessage": None, "durationMs": 5})
                self.assertEqual([h["id"] for h in s.ok("export_history_list")], [hid])
                self.assertTrue(s.ok("export_history_delete", {"id": hid}))
                self.assertEqual(s.ok("export_history_clear"), 0)

                # Shared settings and the watermark picture.
                self.assertTrue(s.ok("export_settings_set", {"key": "naming_template", "value": "x"}))
                logo = os.path.join(tmp, "logo.png")
                subprocess.run(["convert", "-size", "20x10", "xc:white", logo], check=True)
                path = s.ok("export_settings_set_watermark_image", {"path": logo})
                self.assertTrue(os.path.isfile(path))
                self.assertEqual(s.ok("export_settings_watermark_image_path"), path)
                self.assertEqual(s.ok("export_settings_get")["watermark_image"]["name"], "logo.png")

                # Consolidation after a name change, and showing the folder.
                r = s.ok("patient_consolidate_export_dir", {"params": {
                    "patientId": patient, "oldPrenom": "Jean", "oldNom": "Dupond", "exportRoot": out,
                    "dryRun": True}})
                self.assertEqual(r["status"], "nothing")
                self.assertIsNone(s.ok("open_in_explorer", {"path": out}))
                deadline = time.time() + 10
                while time.time() < deadline and not os.path.exists(opened):
                    time.sleep(0.1)
                with open(opened) as f:
                    self.assertEqual(f.read(), "file://" + urllib.parse.quote(out, safe="/") + "\n")


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
