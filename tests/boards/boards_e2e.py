#!/usr/bin/env python3
"""Boards, clipboard copies and board sources in the real ostrel window
(Xvfb + WebKitWebDriver), called through the page's bridge as the front end
calls them: a two-photo board exported to a folder and decoded back, the
composition preview, the temporary board folder, board sources, a developed
copy and a copy of two originals read back from the clipboard with xclip,
and the output presets.

usage: tests/boards/boards_e2e.py BINARY
"""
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


def pixel(path, x, y):
    out = subprocess.run(["convert", path, "-crop", f"1x1+{x}+{y}", "-depth", "8", "rgb:-"], check=True,
                         capture_output=True).stdout
    return tuple(out[:3])


def near(got, want, tolerance=14):
    return all(abs(a - b) <= tolerance for a, b in zip(got, want))


class BoardsInTheWindow(unittest.TestCase):
    def test_board_preview_sources_and_clipboard(self):
        with tempfile.TemporaryDirectory(prefix="ostrel-e2e-boards-") as tmp:
            with Session(BINARY) as s:
                catalog = os.path.join(s.home, "Catalogue")
                db = s.ok("catalog_create", {"params": {"path": catalog}})
                patient = s.ok("patient_create", {"params": {"nom": "Dupont", "prenom": "Jean"}})
                session = s.ok("session_create", {"params": {"patientId": patient, "title": "Contrôle"}})

                # Two photos: solid proxies, the originals of the same colour.
                colours = {"photo-1": ("#dc1e1e", (220, 30, 30)), "photo-2": ("#1e28d2", (30, 40, 210))}
                con = sqlite3.connect(db, timeout=10)
                for i, (pid, (hex_colour, _)) in enumerate(colours.items(), start=1):
                    proxy = os.path.join(catalog, f"proxy{i}.jpg")
                    subprocess.run(["convert", "-size", "300x200", f"xc:{hex_colour}", "-quality", "100", proxy],
                                   check=True)
                    con.execute("INSERT INTO photos (id, session_id, original_filename, proxy_path, raw_path, width,"
                                " height) VALUES (?, ?, ?, ?, ?, 300, 200)",
                                (pid, session, f"IMG_{i}.JPG", f"proxy{i}.jpg", f"proxy{i}.jpg"))
                con.commit()
                con.close()

                # A two-photo board, written to a folder and decoded back.
                out = os.path.join(tmp, "Planches")
                board = {"outputWidth": 800, "outputHeight": 300, "rows": 1, "cols": 2, "background": "#000000",
                         "separator": {"widthPx": 20, "color": "#00ff00"},
                         "slots": [{"index": 0, "photoId": "photo-1"}, {"index": 1, "photoId": "photo-2"}],
                         "texts": [], "reserveBottom": 40, "bottomBandColor": "#ffffff"}
                item = s.ok("composite_board_export", {"input": {"board": board, "recipeId": "",
                                                                 "outputFolder": out, "filename": "Avant / après"}})
                queued = s.ok("export_queue_list")
                self.assertEqual([(q["id"], q["photoName"], q["recipeName"]) for q in queued],
                                 [(item, "Planche", "Composition")])
                deadline = time.time() + 120
                done = []
                while time.time() < deadline and not done:
                    done = [e["payload"] for e in s.events("export_status")
                            if e["payload"]["queueItemId"] == item and e["payload"]["status"] != "processing"]
                    time.sleep(0.2)
                self.assertEqual(done[0]["status"], "completed", done)
                path = done[0]["outputPath"]
                self.assertEqual(path, os.path.join(out, "Avant _ après.jpg"))
                self.assertTrue(near(pixel(path, 195, 130), colours["photo-1"][1]))
                self.assertTrue(near(pixel(path, 400, 130), (0, 255, 0)))  # the separator
                self.assertTrue(near(pixel(path, 605, 130), colours["photo-2"][1]))
                self.assertTrue(near(pixel(path, 400, 290), (255, 255, 255)))  # the bottom band
                stages = [e["payload"]["stage"] for e in s.events("export_progress")
                          if e["payload"]["queueItemId"] == item]
                self.assertEqual(stages[0], "Préparation")
                self.assertEqual(stages[-1], "Terminé")
                self.assertEqual(s.ok("export_queue_list")[0]["status"], "completed")
                err = s.call("composite_board_export", {"input": {"board": {**board, "outputWidth": 100000},
                                                                  "outputFolder": out}})
                self.assertIn("Planche trop grande", err["err"])
                err = s.call("composite_board_export", {"input": {"board": {"outputWidth": 10, "outputHeight": 10},
                                                                  "outputFolder": out}})
                self.assertIn("composite_board_export", err["err"])
                self.assertIn("missing field `slots`", err["err"])
                self.assertEqual(len(s.ok("export_queue_list")), 1)

                # The composition preview, cached.
                preview = s.ok("composition_preview", {"photoId": "photo-1", "maxSize": 100})
                self.assertEqual(os.path.basename(preview), "photo-1_cprev_-1_1_512_v2.jpg")
                self.assertEqual(s.ok("composition_preview", {"photoId": "photo-1", "maxSize": 100}), preview)

                # A board rendered into the temporary folder, recorded as a composite photo, discarded.
                temp = s.ok("planche_temp_dir")
                self.assertTrue(temp.endswith("/planches-temp"))
                s.ok("composite_board_export", {"input": {"board": board, "outputFolder": temp, "quality": 80}})
                temp_file = os.path.join(temp, "planche.jpg")
                deadline = time.time() + 60
                while time.time() < deadline and not os.path.exists(temp_file):
                    time.sleep(0.2)
                self.assertIsNone(s.ok("photo_set_composition_sources",
                                       {"photoId": "photo-2", "sources": ["photo-1", "nope"]}))
                self.assertEqual(s.ok("session_planche_sources", {"sessionId": session}),
                                 {"photo-2": [{"id": "photo-1", "sessionId": session}]})
                self.assertEqual(s.call("planche_temp_discard", {"path": path})["err"],
                                 "Fichier hors du dossier temporaire des planches")
                time.sleep(0.5)
                self.assertIsNone(s.ok("planche_temp_discard", {"path": temp_file}))
                self.assertFalse(os.path.exists(temp_file))
                self.assertIsNone(s.ok("planche_temp_discard", {"path": temp_file}))  # already gone
                self.assertTrue(os.path.exists(path))

                # A developed copy of one photo, read back with xclip.
                env = dict(os.environ, DISPLAY=s.xvfb.display)

                def xclip(target):
                    return subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"], env=env,
                                          check=True, capture_output=True, timeout=20).stdout

                copied = s.ok("photo_copy_to_clipboard", {"photoId": "photo-1", "mode": "processed"})
                self.assertEqual(copied, {"fileName": "IMG_1_traitee.jpg", "width": 300, "height": 200})
                targets = xclip("TARGETS").decode()
                for t in ("image/png", "image/tiff", "text/uri-list", "x-special/gnome-copied-files"):
                    self.assertIn(t, targets)
                png = os.path.join(tmp, "pasted.png")
                with open(png, "wb") as f:
                    f.write(xclip("image/png"))
                self.assertEqual(subprocess.run(["identify", "-format", "%m %w %h", png], check=True,
                                                capture_output=True, text=True).stdout, "PNG 300 200")
                self.assertTrue(near(pixel(png, 150, 100), colours["photo-1"][1]))
                jpeg = os.path.join(s.home, ".cache", "io.ostrel.desktop", "clipboard", "IMG_1_traitee.jpg")
                self.assertEqual(xclip("text/uri-list").decode(), "file://" + urllib.parse.quote(jpeg) + "\r\n")

                # Two originals: their files, as URIs only.
                many = s.ok("photos_copy_to_clipboard", {"photoIds": ["photo-1", "photo-2", "nope"],
                                                         "mode": "original"})
                self.assertEqual(many, {"copied": 2, "fileName": None,
                                        "skipped": ["Photo introuvable dans le catalogue"]})
                uris = xclip("text/uri-list").decode().split("\r\n")
                self.assertEqual(uris, ["file://" + urllib.parse.quote(os.path.join(catalog, "proxy1.jpg")),
                                        "file://" + urllib.parse.quote(os.path.join(catalog, "proxy2.jpg")), ""])
                self.assertNotIn("image/png", xclip("TARGETS").decode())
                self.assertEqual(s.call("photo_copy_to_clipboard", {"photoId": "photo-1", "mode": "Original"})["err"],
                                 "Mode de copie inconnu : Original")

                presets = s.ok("output_preset_list")
                self.assertEqual(len(presets), 8)
                self.assertEqual(presets[0], {"id": "instagram_square", "name": "Instagram — Post carré",
                                              "group": "instagram", "width": 1080, "height": 1080})


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
