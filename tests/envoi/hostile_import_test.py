#!/usr/bin/env python3
"""A hostile case package imported by the real program: a valid package of
two photos whose `photos` rows carry a `notes` text of 200,000,000
characters. The import is refused with its French text, nothing lands in
the catalog or the media tree, and the program's memory peak (VmHWM of the
`ostrel --headless` process) stays near the peak of importing the same
package without the notes, not near the package's size.

The package is written as a stream (the rows are never built whole here).
Runs inside a network namespace of its own (the program binds fixed
ports): the script moves itself there first.

    hostile_import_test.py OSTREL_BINARY NETNS_SCRIPT
"""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "tests" / "crash"))
import crash_test  # noqa: E402  (the headless program runner)
from crash_test import Program  # noqa: E402

NOTES = 200_000_000


def peak_kib(program):
    """The process's resident-memory peak so far (VmHWM), in KiB."""
    for line in Path(f"/proc/{program.proc.pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


def with_long_notes(source, out, size):
    """`source` again, each photo row carrying a `notes` text of `size` characters."""
    with zipfile.ZipFile(source) as src, zipfile.ZipFile(out, "w") as dst:
        for info in src.infolist():
            data = src.read(info.filename)
            entry = zipfile.ZipInfo(info.filename, (1980, 1, 1, 0, 0, 0))
            if info.filename != "lignes.jsonl":
                dst.writestr(entry, data)
                continue
            with dst.open(entry, "w", force_zip64=True) as w:
                for line in data.decode().splitlines():
                    row = json.loads(line)
                    if row["table"] != "photos":
                        w.write(line.encode() + b"\n")
                        continue
                    row["contenu"]["notes"] = "\0"
                    head, tail = json.dumps(row, separators=(",", ":")).split('"\\u0000"')
                    w.write(head.encode() + b'"')
                    block = b"n" * (1 << 20)
                    for done in range(0, size, len(block)):
                        w.write(block[:min(len(block), size - done)])
                    w.write(b'"' + tail.encode() + b"\n")


class HostileImport(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ostrel-hostile-")
        self.dir = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def program(self, name):
        home = self.dir / name
        home.mkdir(exist_ok=True)
        return Program(home)

    def test_long_notes_are_refused_in_little_memory(self):
        # The sender: two photos in a case package.
        sources = []
        for i, colours in enumerate(["red-blue", "green-yellow"]):
            p = self.dir / f"IMG_{i}.jpg"
            subprocess.run(["convert", "-size", "1200x800", f"gradient:{colours}", str(p)], check=True)
            sources.append(str(p))
        sender = self.program("sender")
        sender.ok("catalog_create", {"params": {"path": str(self.dir / "sender-catalog"), "practitioner_id": None}})
        sender.ok("patient_create", {"params": {"id": "p1", "nom": "Dupont", "prenom": "Marie"}})
        done = sender.ok("ingest_import_files", {"paths": sources, "patientId": "p1", "sessionId": "s1"})
        package = self.dir / "cas.ostrel"
        sender.ok("envoi_ecrire", {"caseId": None, "photoIds": [d["id"] for d in done], "titre": "Bilan",
                                   "garderIdentite": True, "chemin": str(package), "emetteur": None})
        sender.close()
        hostile = self.dir / "hostile.ostrel"
        with_long_notes(package, hostile, NOTES)
        self.assertGreater(hostile.stat().st_size, 2 * NOTES)

        # The receiver: the hostile package refused, nothing written.
        receiving = self.dir / "receiving-catalog"
        program = self.program("receiver")
        program.ok("catalog_create", {"params": {"path": str(receiving), "practitioner_id": None}})
        error = program.err("envoi_importer", {"chemin": str(hostile)})
        hostile_peak = peak_kib(program)
        program.close()
        self.assertTrue(error.startswith("Envoi refusé : ") and "Rien n'a été importé." in error, error)
        with sqlite3.connect(receiving / "catalog.db") as db:
            for table in ("photos", "sessions", "patients", "clinical_cases"):
                self.assertEqual(db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0], 0, table)
            longest = db.execute("SELECT COALESCE(MAX(LENGTH(notes)), 0) FROM photos").fetchone()[0]
        self.assertEqual(longest, 0)
        left = [p for p in (receiving / "media").rglob("*") if p.is_file()] + \
            list((receiving / "upload").glob("envoi-*"))
        self.assertEqual(left, [], "nothing left behind")

        # The same package without the notes: imported, and its peak.
        program = self.program("receiver")
        program.ok("catalog_open", {"path": str(receiving)})
        report = program.ok("envoi_importer", {"chemin": str(package)})
        normal_peak = peak_kib(program)
        program.close()
        self.assertEqual(report["photos"], 2)
        print(f"memory peak: hostile package {hostile_peak / 1024:.1f} MiB, "
              f"the same without the notes {normal_peak / 1024:.1f} MiB, "
              f"package {hostile.stat().st_size / 2**20:.0f} MiB", file=sys.stderr)
        # Far below the package (about 400 MB): within 64 MiB of a plain import.
        self.assertLess(hostile_peak, normal_peak + 64 * 1024)


if __name__ == "__main__":
    crash_test.main_in_own_network()
