#!/usr/bin/env python3
"""The edit history and photo geometry in the real ostrel window (Xvfb +
WebKitWebDriver), called through the page's bridge as the front end calls
them: a photo of a new catalog is cropped, turned, stepped back and forward,
then its proxy and its history are checked.

The photo row and its files are written beside the running program (JPEGs by
ImageMagick, the row through SQLite), as an import would leave them.

usage: tests/history/history_e2e.py BINARY
"""
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from ostrel_e2e import Session  # noqa: E402

BINARY = None


def jpeg(path, width, height):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["convert", "-size", f"{width}x{height}", "gradient:red-blue", path], check=True)


def size_of(path):
    out = subprocess.run(["identify", "-format", "%wx%h", path], check=True, capture_output=True, text=True)
    return out.stdout.strip()


class HistoryInTheWindow(unittest.TestCase):
    def test_crop_turn_undo_redo(self):
        with tempfile.TemporaryDirectory(prefix="ostrel-e2e-history-") as tmp:
            root = os.path.join(tmp, "Catalogue")
            with Session(BINARY) as s:
                s.ok("catalog_create", {"params": {"path": root, "practitioner_id": "prat-e2e"}})
                patient = s.ok("patient_create", {"params": {"nom": "Martin", "prenom": "Paul"}})
                session = s.ok("session_create", {"params": {"patientId": patient, "title": "Contrôle"}})
                proxy_rel = f"media/patients/{patient}/sessions/{session}/proxy/e2e.jpg"
                raw_rel = f"media/patients/{patient}/sessions/{session}/raw/e2e.jpg"
                jpeg(os.path.join(root, proxy_rel), 640, 400)
                jpeg(os.path.join(root, raw_rel), 1280, 800)
                with sqlite3.connect(os.path.join(root, "catalog.db"), timeout=10) as db:
                    db.execute("INSERT INTO photos (id, session_id, raw_path, proxy_path, width, height, "
                               "original_width, original_height, original_filename) "
                               "VALUES ('e2e', ?, ?, ?, 640, 400, 1280, 800, 'e2e.jpg')",
                               (session, raw_rel, proxy_rel))

                crop = {"photoId": "e2e", "x": 40, "y": 20, "width": 320, "height": 200,
                        "sourceWidth": 640, "sourceHeight": 400}
                self.assertEqual(s.ok("photo_apply_crop", {"params": crop}), 0)
                turned = s.ok("photo_rotate_orientation", {"photoId": "e2e", "direction": "right"})
                self.assertEqual(turned, {"newOrientation": 6, "width": 400, "height": 640, "cropCleared": True})
                self.assertEqual(size_of(os.path.join(root, proxy_rel)), "400x640")

                history = s.ok("photo_get_all_history", {"photoId": "e2e"})
                self.assertEqual([e["editType"] for e in history], ["crop", "orientation90"])
                carried = history[0]["parameterValue"]
                self.assertIn('"sourceHeight":640', carried)
                self.assertIn('"x":180.0', carried)  # 400 - 20 - 200

                self.assertEqual(s.ok("photo_undo_adjustments", {"photoId": "e2e", "count": 1}), 0)
                self.assertEqual(s.ok("photo_redo_adjustments", {"photoId": "e2e", "count": 1}), 1)
                nav = s.ok("photo_navigate_history_with_regeneration",
                           {"photoId": "e2e", "direction": "undo", "count": 1})
                self.assertEqual(nav, {"newSequence": 0, "regenerated": False})
                self.assertEqual([e["editType"] for e in s.ok("photo_get_edits", {"photoId": "e2e"})], ["crop"])
                self.assertEqual(s.call("photo_navigate_history_with_regeneration",
                                        {"photoId": "e2e", "direction": "sideways", "count": 1}),
                                 {"err": "Direction de navigation invalide: sideways"})
                self.assertEqual(s.call("photo_undo_adjustments", {"photoId": "e2e"}),
                                 {"err": "invalid args `count` for command `photo_undo_adjustments`: "
                                         "command photo_undo_adjustments missing required key count"})

                with sqlite3.connect(os.path.join(root, "catalog.db"), timeout=10) as db:
                    row = db.execute("SELECT orientation, width, height, proxy_generation, cumulative_crop_x, "
                                     "cumulative_crop_width FROM photos WHERE id = 'e2e'").fetchone()
                    kinds = [k for (k,) in db.execute(
                        "SELECT kind FROM photo_edit_events WHERE photo_id = 'e2e' ORDER BY rowid")]
                # The crop in force, in pixels of the turned original (scale 800 / 400).
                self.assertEqual(row, (6, 400, 640, 3, 360.0, 400.0))
                self.assertEqual(kinds, ["edit", "snapshot", "edit", "undo", "redo", "undo"])


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
