#!/usr/bin/env python3
"""The PDF commands in the real ostrel window (Xvfb + WebKitWebDriver),
called through the page's bridge as the front end calls them: the template
list, a presentation generated and previewed, the editor's HTML preview and
its disabled final export, the three reports, and a report whose photo is
missing. Every file written is checked with qpdf, pdfinfo and pdftotext.

usage: tests/pdf/pdf_e2e.py BINARY
"""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from ostrel_e2e import Session  # noqa: E402

BINARY = None


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


class PdfInTheWindow(unittest.TestCase):
    def check_pdf(self, path, pages, title=None):
        out = run("qpdf", "--check", path)
        self.assertIn("No syntax or stream encoding errors", out)
        info = run("pdfinfo", path)
        self.assertRegex(info, r"\nPages: +%d\n" % pages)
        self.assertIn("595.276 x 841.89", info)
        if title is not None:
            self.assertRegex(info, r"^Title: +%s\n" % re.escape(title))
        return run("pdftotext", "-enc", "UTF-8", path, "-")

    def test_every_pdf_command(self):
        with Session(BINARY) as s:
            work = os.path.join(s.home, "pdf")
            os.makedirs(work)
            before = os.path.join(work, "avant.jpg")
            after = os.path.join(work, "après.png")
            run("convert", "-size", "600x400", "gradient:red-blue", before)
            run("convert", "-size", "600x400", "xc:green", after)

            templates = s.ok("presentation_template_list")
            self.assertEqual([t["id"] for t in templates],
                             ["before_after_simple", "before_after_multi", "grid_2x2", "grid_3x3", "timeline",
                              "report"])
            self.assertEqual(list(templates[0].keys()),
                             ["id", "name", "description", "presentationType", "minPhotos", "maxPhotos",
                              "previewUrl"])

            out = os.path.join(work, "présentation.pdf")
            presentation = {
                "presentationType": "before_after_simple",
                "photos": [{"path": before, "date": "01/01/2025", "position": "before"},
                           {"path": after, "date": "16/12/2026", "position": "after"}],
                "config": {"title": "Compte-rendu", "patientName": "Zoé Dupont", "cabinetName": "Cabinet Sourire",
                           "practitionerName": "Dr Martin", "description": "Fin de traitement",
                           "showDates": True, "showWatermark": True, "anonymize": False},
                "outputPath": out,
            }
            for name in ("presentation_generate", "presentation_preview"):
                if os.path.exists(out):
                    os.remove(out)
                self.assertEqual(s.ok(name, {"input": presentation}),
                                 {"outputPath": out, "pageCount": 1, "success": True})
                text = self.check_pdf(out, 1, "Compte-rendu")
                for t in ("Cabinet Sourire", "Patient: Zoé Dupont", "AVANT", "APRÈS", "01/01/2025",
                          "Fin de traitement", "Créé avec Ostrel - Dr Martin"):
                    self.assertIn(t, text)

            report = dict(presentation, presentationType="report", outputPath=os.path.join(work, "rapport.pdf"))
            report["photos"] = [{"path": before}] * 10
            self.assertEqual(s.ok("presentation_generate", {"input": report})["pageCount"], 3)
            self.assertIn("Nombre de photos: 10", self.check_pdf(report["outputPath"], 3))

            missing = os.path.join(work, "disparue.jpg")
            broken = dict(presentation, outputPath=os.path.join(work, "jamais.pdf"))
            broken["photos"] = [{"path": missing}, {"path": after}]
            # The unreadable photo is left out and named; the document is written.
            self.assertEqual(s.ok("presentation_generate", {"input": broken}),
                             {"outputPath": broken["outputPath"], "pageCount": 1, "success": True,
                              "omittedPhotos": [missing]})
            text = self.check_pdf(broken["outputPath"], 1)
            self.assertIn("APRÈS", text)
            self.assertNotIn("AVANT", text)

            html = s.ok("pdf_preview_generate", {"html": "<h1>Bonjour</h1>", "css": "h1{color:red}"})
            self.assertEqual(html.split("\n"), [
                "<!DOCTYPE html>", "<html>", "<head>", '<meta charset="utf-8">',
                '<meta name="viewport" content="width=device-width, initial-scale=1">', "<style>h1{color:red}</style>",
                "</head>", "<body><h1>Bonjour</h1></body>", "</html>"])
            self.assertEqual(s.ok("pdf_preview_generate", {"html": "<h1>Bonjour</h1>", "css": "h1{color:red}"}),
                             html)
            final = os.path.join(work, "final.pdf")
            err = s.call("pdf_export_final", {"html": "<p/>", "css": "", "outputPath": final,
                                              "headerTemplate": None, "footerTemplate": None})["err"]
            self.assertTrue(err.startswith("Export PDF de présentation patient désactivé"), err)
            self.assertFalse(os.path.exists(final))

            config = {"title": "Suivi", "patientName": "Zoé Dupont", "date": "16/12/2026",
                      "practitionerName": None, "outputPath": os.path.join(work, "comparaison.pdf")}
            self.assertEqual(s.ok("pdf_export_comparison", {
                "config": config, "beforePath": before, "afterPath": after, "beforeDate": "01/2025",
                "afterDate": "12/2026", "label": "Sourire"}), config["outputPath"])
            text = self.check_pdf(config["outputPath"], 1, "Suivi")
            for t in ("Patient : Zoé Dupont", "Comparaison : Sourire", "AVANT - 01/2025", "APRÈS - 12/2026",
                      "Généré le 16/12/2026 - Créé avec Ostrel"):
                self.assertIn(t, text)

            grid = dict(config, outputPath=os.path.join(work, "grille.pdf"))
            photos = [{"path": before, "date": "01/2025", "label": "Face"}, {"path": after, "date": "12/2026"}]
            self.assertEqual(s.ok("pdf_export_grid", {"config": grid, "photos": photos, "layout": "3x3"}),
                             grid["outputPath"])
            text = self.check_pdf(grid["outputPath"], 1)
            self.assertIn("Face - 01/2025", text)
            images = run("pdfimages", "-list", grid["outputPath"]).splitlines()[2:]
            self.assertEqual(len(images), 2)

            evolution = dict(config, outputPath=os.path.join(work, "évolution.pdf"))
            sessions = [{"date": "01/2025", "notes": "Pose", "photoCount": 4}, {"date": "12/2026", "photoCount": 2}]
            self.assertEqual(s.ok("pdf_export_evolution", {"config": evolution, "sessions": sessions,
                                                           "photos": photos}), evolution["outputPath"])
            text = self.check_pdf(evolution["outputPath"], 2)
            for t in ("Nombre de séances : 2", "Total de photos : 6", "• 01/2025 - 4 photos - Pose",
                      "Galerie photos"):
                self.assertIn(t, text)

            left_out = os.path.join(work, "x.pdf")
            self.assertEqual(s.ok("pdf_export_grid", {"config": dict(config, outputPath=left_out),
                                                      "photos": [{"path": missing, "date": "d"}, photos[0]],
                                                      "layout": "2x2"}), left_out)
            text = self.check_pdf(left_out, 1)
            self.assertIn("Face - 01/2025", text)
            self.assertEqual(len(run("pdfimages", "-list", left_out).splitlines()[2:]), 1)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
