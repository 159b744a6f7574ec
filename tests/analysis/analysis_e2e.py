#!/usr/bin/env python3
"""Image analysis called through the real ostrel window (tests/e2e harness),
on a program whose face models were removed (tests/e2e's
ProgramWithoutModels): two photos imported into a session are aligned by
colour and by landmarks, the patient's evolution data lists them, and the
eye detection answers without a face model, then with a small detector
model put in the user's data folder while the program runs.

usage: analysis_e2e.py [PATH_TO_OSTREL] [PYTHON_WITH_ONNX]
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from ostrel_e2e import ProgramWithoutModels, Session  # noqa: E402

BINARY = None
PYTHON = "/usr/bin/python3"


def mouth_jpeg(path, w, h, cx, cy, rx, ry):
    subprocess.run(["convert", "-size", f"{w}x{h}", "xc:rgb(70,90,130)", "+antialias", "-fill", "rgb(190,80,90)",
                    "-draw", f"ellipse {cx},{cy} {rx},{ry} 0,360", "-fill", "rgb(235,230,220)",
                    "-draw", f"rectangle {cx - rx * 6 // 10},{cy - ry // 2} {cx + rx * 6 // 10},{cy + ry // 2}",
                    "-quality", "95", path], check=True)


class AnalysisInTheWindow(unittest.TestCase):
    def test_alignment_evolution_and_eyes(self):
        with ProgramWithoutModels(BINARY) as bare, Session(bare.binary) as s:
            catalog = os.path.join(s.home, "Catalogue")
            s.ok("catalog_create", {"params": {"path": catalog}})
            patient = s.ok("patient_create", {"params": {"nom": "Durand", "prenom": "Léa"}})
            session = s.ok("session_create", {"params": {"patientId": patient, "title": "Bilan"}})
            before = os.path.join(s.home, "avant.jpg")
            after = os.path.join(s.home, "apres.jpg")
            mouth_jpeg(before, 800, 600, 400, 300, 150, 60)
            mouth_jpeg(after, 800, 600, 360, 280, 100, 40)
            s.ok("ingest_import_files", {"paths": [before, after], "patientId": patient, "sessionId": session})
            photos = s.ok("photo_list_by_session", {"sessionId": session})
            by_name = {p["originalFilename"]: p["id"] for p in photos}
            self.assertEqual(sorted(by_name), ["apres.jpg", "avant.jpg"])

            # Colour branch (no face model anywhere).
            aligned = s.ok("comparison_align_images", {"beforeId": by_name["avant.jpg"],
                                                       "afterId": by_name["apres.jpg"], "method": "auto"})
            self.assertTrue(aligned["success"], aligned)
            self.assertEqual(aligned["method"], "color_auto")
            self.assertAlmostEqual(aligned["scale"], 1.5, delta=0.1)
            self.assertTrue(os.path.isfile(aligned["alignedPath"]))
            self.assertEqual(os.path.basename(os.path.dirname(aligned["alignedPath"])), "aligned")
            self.assertEqual(list(aligned), sorted(aligned))

            # Landmarks on the two files as the front end sends them.
            points = {"incisorLeft": {"x": 45, "y": 50}, "incisorRight": {"x": 55, "y": 50},
                      "canineLeft": {"x": 35, "y": 55}, "canineRight": [65, 55]}
            moved = {k: ({"x": v["x"] + 5, "y": v["y"] + 5} if isinstance(v, dict) else [v[0] + 5, v[1] + 5])
                     for k, v in points.items()}
            land = s.ok("comparison_align_with_landmarks", {"beforePath": before, "afterPath": after,
                                                            "landmarksBefore": points, "landmarksAfter": moved})
            self.assertEqual(land["method"], "landmarks")
            self.assertAlmostEqual(land["offset"]["x"], -40, places=6)
            self.assertAlmostEqual(land["offset"]["y"], -30, places=6)
            self.assertTrue(os.path.isfile(land["alignedPath"]))
            missing = dict(moved, canineRight=None)
            self.assertEqual(s.call("comparison_align_with_landmarks", {
                "beforePath": before, "afterPath": after, "landmarksBefore": points, "landmarksAfter": missing}),
                {"err": "Tous les points de repère doivent être définis"})

            # Evolution data.
            evo = s.ok("evolution_get_patient_data", {"patientId": patient})
            self.assertEqual([x["id"] for x in evo["sessions"]], [session])
            self.assertEqual(len(evo["photos"]), 2)
            self.assertEqual(list(evo), ["labelGroups", "photos", "sessions"])

            # Eyes: no model yet.
            eyes = s.ok("anonymize_detect_eyes", {"imagePath": before})
            self.assertEqual(eyes, {"aiAvailable": False, "regions": [], "imageWidth": 800, "imageHeight": 600})
            self.assertTrue(s.call("anonymize_detect_eyes", {"imagePath": os.path.join(s.home, "absent.jpg")})["err"]
                            .startswith("Ouverture image échouée: "))

            # A model in the user's data folder is picked up at the next call.
            models = os.path.join(s.home, ".local", "share", "io.ostrel.desktop", "models")
            os.makedirs(models, exist_ok=True)
            spec = os.path.join(s.home, "spec.json")
            with open(spec, "w") as f:
                json.dump({"scores": [[0, 0.9]], "boxes": [[0.25, 0.25, 0.75, 0.75]]}, f)
            subprocess.run([PYTHON, os.path.join(HERE, "make_face_model.py"),
                            os.path.join(models, "face_detector.onnx"), spec], check=True)
            eyes = s.ok("anonymize_detect_eyes", {"imagePath": before})
            self.assertTrue(eyes["aiAvailable"])
            self.assertEqual(len(eyes["regions"]), 1)
            self.assertEqual(eyes["regions"][0]["source"], "ai")
            self.assertEqual(list(eyes["regions"][0]), ["x", "y", "w", "h", "confidence", "source"])
            self.assertAlmostEqual(eyes["regions"][0]["y"], 150 + 0.18 * 300, places=3)

            # With a face in both photos, the face branch is taken.
            face = s.ok("comparison_align_images", {"beforeId": by_name["avant.jpg"],
                                                    "afterId": by_name["apres.jpg"], "method": "auto"})
            self.assertEqual(face["method"], "ai_eyes")
            self.assertEqual(face["scale"], 1.0)

            # An export that masks the eyes without regions from the front end
            # asks the detector through the render path: only the eye band changes.
            recipe = s.ok("export_recipe_create", {"input": {"name": "Plein", "scaleMode": "none", "quality": 95}})
            photo = by_name["avant.jpg"]
            plain_dir = os.path.join(s.home, "export-plain")
            masked_dir = os.path.join(s.home, "export-masked")
            s.ok("export_start", {"input": {"photoIds": [photo], "recipeIds": [recipe["id"]],
                                            "outputFolder": plain_dir}})
            s.ok("export_start", {"input": {"photoIds": [photo], "recipeIds": [recipe["id"]],
                                            "outputFolder": masked_dir,
                                            "anonymize": [{"photoId": photo, "anonymize": True}],
                                            "anonymizeStrength": 1.0}})
            deadline = time.time() + 120
            while time.time() < deadline:
                stats = s.ok("export_queue_stats")
                if stats["completed"] + stats["failed"] == 2:
                    break
                time.sleep(0.3)
            items = s.ok("export_queue_list")
            self.assertEqual([i["status"] for i in items], ["completed", "completed"], items)
            plain = [i["outputPath"] for i in items if i["outputPath"].startswith(plain_dir)][0]
            masked = [i["outputPath"] for i in items if i["outputPath"].startswith(masked_dir)][0]

            def difference(crop):
                out = subprocess.run(["convert", "(", plain, "-crop", crop, "+repage", ")",
                                      "(", masked, "-crop", crop, "+repage", ")",
                                      "-compose", "difference", "-composite", "-format", "%[fx:mean]", "info:"],
                                     check=True, capture_output=True, text=True).stdout
                return float(out)
            # Face (200, 150)-(600, 450): the band spans rows 204 to 318.
            self.assertGreater(difference("300x60+250+240"), 0.01)
            self.assertLess(difference("400x100+200+400"), 0.002)


if __name__ == "__main__":
    if shutil.which("convert") is None:
        sys.exit("ImageMagick's convert is needed")
    top = os.path.dirname(os.path.dirname(HERE))
    BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.environ.get("OSTREL_BUILD_DIR", os.path.join(top, "build")), "ostrel")
    if len(sys.argv) > 2:
        PYTHON = sys.argv[2]
    unittest.main(argv=sys.argv[:1])
