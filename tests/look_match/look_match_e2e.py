#!/usr/bin/env python3
"""look_match_compute in the real ostrel window (Xvfb + WebKitWebDriver),
called through the page's bridge as the front end calls it: a reference
photo, a copy of it under a known colour cast and the reference itself as
targets; the progress events, the results and the log line are checked.

usage: tests/look_match/look_match_e2e.py BINARY
"""
import math
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from ostrel_e2e import Session  # noqa: E402

BINARY = None
WIDTH, HEIGHT = 480, 320


def to_linear(v):
    c = v / 255.0
    return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4


def to_srgb(v):
    v = min(max(v, 0.0), 1.0)
    e = v * 12.92 if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055
    return int(round(e * 255))


def scene(gains=(1.0, 1.0, 1.0)):
    """Flat patches of moderate colour with soft shading, as PPM bytes."""
    out = bytearray(b"P6 %d %d 255\n" % (WIDTH, HEIGHT))
    cache = {}
    for y in range(HEIGHT):
        for x in range(WIDTH):
            h = (((x // 47) * 7919 + (y // 41) * 104729) * 2654435761) & 0xFFFFFFFF
            base = 60 + h % 120
            shade = 8 * math.sin(x * 0.05) * math.cos(y * 0.04)
            rgb = (base + (h >> 8) % 50 - 25 + shade, base + (h >> 14) % 40 - 20 + shade,
                   base + (h >> 20) % 50 - 25 + shade)
            for c, v in enumerate(rgb):
                v = int(round(min(max(v, 0), 255)))
                key = (c, v)
                if key not in cache:
                    cache[key] = to_srgb(to_linear(v) * gains[c])
                out.append(cache[key])
    return bytes(out)


class LookMatchInTheWindow(unittest.TestCase):
    def test_compute_with_progress(self):
        with tempfile.TemporaryDirectory(prefix="ostrel-e2e-look-match-") as tmp:
            with Session(BINARY) as s:
                catalog = os.path.join(s.home, "Catalogue")
                db = s.ok("catalog_create", {"params": {"path": catalog}})
                patient = s.ok("patient_create", {"params": {"nom": "Martin", "prenom": "Anne"}})
                session = s.ok("session_create", {"params": {"patientId": patient, "title": "Contrôle"}})

                # The reference and a copy seen through a bluish cast (less red, more blue).
                for name, gains in (("ref", (1.0, 1.0, 1.0)), ("cast", (0.8, 0.95, 1.0))):
                    ppm = os.path.join(tmp, name + ".ppm")
                    with open(ppm, "wb") as f:
                        f.write(scene(gains))
                    subprocess.run(["convert", ppm, os.path.join(catalog, name + ".png")], check=True)
                con = sqlite3.connect(db, timeout=10)
                con.executemany("INSERT INTO photos (id, session_id, original_filename, proxy_path, width, height)"
                                " VALUES (?, ?, ?, ?, ?, ?)",
                                [(n, session, n + ".PNG", n + ".png", WIDTH, HEIGHT) for n in ("ref", "cast")])
                con.commit()
                con.close()

                missing = s.call("look_match_compute", {"referenceId": "absent", "targets": [], "jobId": "j0"})
                self.assertEqual(missing, {"err": "Photo introuvable dans le catalogue"})

                results = s.ok("look_match_compute", {
                    "referenceId": "ref", "jobId": "job-1",
                    "targets": [{"photoId": "cast", "shotKelvin": 5000}, {"photoId": "ref"}]})
                self.assertEqual(len(results), 2)
                cast, same = results
                self.assertEqual(list(cast.keys()), ["photoId", "wb", "tone", "coherence", "recalage", "portee",
                                                     "expositionExtreme", "erreur"])
                self.assertIsNone(cast["erreur"])
                kelvin, tint, shot = cast["wb"]
                # Less red and more blue in the target: a warmer setting brings it back.
                self.assertGreater(kelvin, 5000)
                self.assertEqual(shot, 5000)
                self.assertEqual(kelvin % 50, 0)
                self.assertEqual(len(cast["tone"]), 4)
                self.assertTrue(cast["recalage"])
                self.assertTrue(cast["coherence"]["coherent"])
                self.assertGreater(cast["coherence"]["correlation"], 0.9)
                self.assertEqual(same["erreur"], "C'est la photo de référence")
                self.assertIsNone(same["wb"])

                events = [e["payload"] for e in s.wait_events("look-match:progress", 3)]
                self.assertEqual(events, [{"done": i, "jobId": "job-1", "total": 2} for i in range(3)])
                s.wait_log("[Répliquer le rendu] cast : corrélation")


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
