#!/usr/bin/env python3
"""Kills the real program between a phone's "received" and the import, and
in the middle of a case-package import; starts it again on the same folders
and checks that every acknowledged photo is in the catalog exactly once with
its files, that rows and files agree, and that nothing is left behind.

Runs inside a network namespace of its own (the phone server's port 9001 is
fixed): the script moves itself there first.

    receive_crash_test.py OSTREL_BINARY NETNS_SCRIPT
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time
import unittest
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import crash_test  # noqa: E402  (the Program runner and the rows-and-files check)
from crash_test import Program, log_text  # noqa: E402

RECOVERY_LINE = "[MobileServer] Photos du mobile reçues avant l'arrêt : "


def upload(data, name, timeout=30):
    """POSTs one multipart photo to the phone route; answers (status, body)."""
    status, body = crash_test.post_photo(data, name, timeout)
    return status, json.loads(body or b"{}")


class ReceiveCrash(unittest.TestCase):
    # The folders, fixtures and checks of the other crash cases (not their tests).
    setUp = crash_test.CrashCase.setUp
    tearDown = crash_test.CrashCase.tearDown
    new_catalog = crash_test.CrashCase.new_catalog
    fresh = crash_test.CrashCase.fresh
    reopen = crash_test.CrashCase.reopen
    import_all = crash_test.CrashCase.import_all
    db = crash_test.CrashCase.db
    session_files = crash_test.CrashCase.session_files
    assert_rows_and_files_agree = crash_test.CrashCase.assert_rows_and_files_agree
    count = crash_test.CrashCase.count

    def uploads_dir(self):
        return self.home / ".local/share/io.ostrel.desktop/mobile_uploads"

    def start_capture(self, program):
        program.ok("ingest_start_server", {"method": "mobile", "sessionId": "s1", "patientId": "p1"})
        # The capture session is switched on by a task the command does not wait for.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen("http://127.0.0.1:9001/health", timeout=5):
                    pass
            except OSError:
                time.sleep(0.05)
                continue
            status, _ = upload(b"", "probe.jpg")
            if status != 409:
                self.phone = crash_test.identified_phone(program, self.home.parent / "phone")
                return
            time.sleep(0.05)
        self.fail("the capture session never opened")

    def wait_for_recovery(self, before):
        deadline = time.monotonic() + 120  # a hang, not a speed check
        while time.monotonic() < deadline:
            lines = [l for l in log_text(self.home).splitlines() if RECOVERY_LINE in l]
            if len(lines) > before:
                return lines[before]
            time.sleep(0.05)
        self.fail("no recovery line after the opening")

    def test_phone_upload_killed_after_its_answer(self):
        # (photos the phone sends, the answer after which the program dies,
        #  photos the front end filed before the kill)
        for sent, killed_at, filed_first in [(1, "mobile.upload_answered", 0), (3, "mobile.upload_answered#3", 1)]:
            with self.subTest(sent=sent, filed_first=filed_first):
                self.fresh()
                program, _ = self.reopen(killed_at)
                self.start_capture(program)
                stored = []
                for i in range(sent):
                    status, answer = upload(Path(self.sources[i]).read_bytes(), f"IMG_{i}.jpg")
                    self.assertEqual(status, 200, answer)
                    stored.append(answer["data"]["filename"])
                    if i < filed_first:
                        # The front end's import ran; its report to the phone did not.
                        program.ok("ingest_import_files", {"paths": [str(self.uploads_dir() / stored[-1])],
                                                          "patientId": "p1", "sessionId": "s1",
                                                          "acquisitionMethod": "mobile"})
                self.assertTrue(program.died_by_kill())
                self.assertEqual(self.count("SELECT COUNT(*) FROM photos"), filed_first)
                self.assertEqual(len(list((self.uploads_dir() / "pending").glob("*.json"))), sent)

                before = sum(1 for l in log_text(self.home).splitlines() if RECOVERY_LINE in l)
                program, _ = self.reopen()
                line = self.wait_for_recovery(before)
                self.assertIn(f"{sent - filed_first} importée(s), {filed_first} déjà présente(s)", line)
                program.close()
                with self.db() as db:
                    names = sorted(r[0] for r in db.execute("SELECT original_filename FROM photos"))
                    sessions = {r[0] for r in db.execute("SELECT session_id FROM photos")}
                self.assertEqual(names, sorted(stored))  # each acknowledged photo once
                self.assertEqual(sessions, {"s1"})
                self.assertEqual(list((self.uploads_dir() / "pending").glob("*.json")), [])
                self.assert_rows_and_files_agree()

                # A third run takes nothing in again.
                program, _ = self.reopen()
                program.close()
                self.assertEqual(self.count("SELECT COUNT(*) FROM photos"), sent)

    def test_phone_namesakes_answered_then_killed(self):
        # 30 photos, then 10 others all sent as IMG_0001.JPG: each answered
        # 200 under a stored name of its own. The front end files the first
        # 30 (its reports to the phone lost); the program dies before the ten
        # are filed, and the next opening takes them in, the 30 found filed.
        photos = []
        for i in range(40):
            local = self.files / f"sent_{i}.jpg"
            subprocess.run(["convert", "-size", f"900x{600 + i}", "gradient:teal-gold", str(local)], check=True)
            photos.append((f"DSC_{i:04d}.JPG" if i < 30 else "IMG_0001.JPG", local))
        program = Program(self.home)
        self.new_catalog(program)
        program.close()
        program, _ = self.reopen()
        self.start_capture(program)
        stored = []
        for name, local in photos:
            status, answer = upload(local.read_bytes(), name)
            self.assertEqual(status, 200, answer)
            stored.append(answer["data"]["filename"])
        self.assertEqual(len(set(stored)), 40, stored)
        for name in stored[:30]:
            program.ok("ingest_import_files", {"paths": [str(self.uploads_dir() / name)], "patientId": "p1",
                                              "sessionId": "s1", "acquisitionMethod": "mobile"})
        self.assertTrue(program.kill())
        self.assertEqual(len(list((self.uploads_dir() / "pending").glob("*.json"))), 40)

        before = sum(1 for l in log_text(self.home).splitlines() if RECOVERY_LINE in l)
        program, _ = self.reopen()
        line = self.wait_for_recovery(before)
        self.assertIn("10 importée(s), 30 déjà présente(s)", line)
        program.close()
        with self.db() as db:
            filed = sorted(r[0] for r in db.execute("SELECT raw_content_hash FROM photos WHERE session_id = 's1'"))
        self.assertEqual(filed, sorted(crash_test.blake3_of(local) for _, local in photos))
        self.assertEqual(list((self.uploads_dir() / "pending").glob("*.json")), [])
        self.assert_rows_and_files_agree()

    def test_phone_upload_whose_session_was_erased(self):
        program = Program(self.home)
        self.new_catalog(program)
        program.close()
        program, _ = self.reopen("mobile.upload_answered")
        self.start_capture(program)
        status, answer = upload(Path(self.sources[0]).read_bytes(), "IMG_0.jpg")
        self.assertEqual(status, 200, answer)
        self.assertTrue(program.died_by_kill())
        # Meanwhile the session the photo was meant for was erased.
        with self.db() as db:
            db.execute("INSERT INTO sessions (id, patient_id, title) VALUES ('s1', 'p1', 'Effacée')")
            db.execute("DELETE FROM sessions WHERE id = 's1'")
        before = sum(1 for l in log_text(self.home).splitlines() if RECOVERY_LINE in l)
        program, _ = self.reopen()
        self.wait_for_recovery(before)
        program.close()
        with self.db() as db:
            rows = db.execute("SELECT s.title, s.patient_id, p.original_filename FROM photos p "
                              "JOIN sessions s ON s.id = p.session_id").fetchall()
        self.assertEqual(rows, [("Photos du mobile récupérées", "p1", answer["data"]["filename"])])
        self.assertIn("n'existe plus, rangée dans la séance « Photos du mobile récupérées »", log_text(self.home))
        self.assert_rows_and_files_agree()

    def photos_in_catalog(self):
        """The bytes of every photo's original in the catalog."""
        with self.db() as db:
            paths = [r[0] for r in db.execute("SELECT raw_path FROM photos")]
        return [(Path(p) if p.startswith("/") else self.root / p).read_bytes() for p in paths]

    def test_phone_upload_killed_before_its_answer(self):
        # What a stop left of cut uploads (a photo's temporary file, a
        # note's) goes at the next start.
        program = Program(self.home)
        self.new_catalog(program)
        program.close()
        pending = self.uploads_dir() / "pending"
        pending.mkdir(parents=True, exist_ok=True)
        leftovers = [self.uploads_dir() / ".upload-0b6f7d1e-3c1a-4e57-9a44-2f1c8d9e0a11.part",
                     pending / ".20261230_101010_010_IMG_0.jpg.json.5d41402abc4b.tmp"]
        for p in leftovers:
            p.write_bytes(b"\xff\xd8 cut short")
        program = Program(self.home)
        program.ok("catalog_is_open")
        program.close()
        self.assertEqual([p for p in leftovers if p.exists()], [])

        # Killed at each step of an upload before its answer: after the next
        # start nothing of it is left but a photo its note files, and the
        # phone's sending again files the photo once.
        photo = Path(self.sources[0]).read_bytes()
        for killed_at in ("mobile.upload_staged", "mobile.upload_claimed", "mobile.upload_stored"):
            with self.subTest(killed_at=killed_at):
                self.fresh()
                program, _ = self.reopen(killed_at)
                self.start_capture(program)
                with self.assertRaises(OSError):  # no answer: the program died first
                    upload(photo, "IMG_0.jpg")
                self.assertTrue(program.died_by_kill())
                left = sorted(p.name for p in self.uploads_dir().iterdir() if p.is_file())
                self.assertTrue(any(n.startswith(".upload-") for n in left) or killed_at == "mobile.upload_stored",
                                left)

                before = sum(1 for l in log_text(self.home).splitlines() if RECOVERY_LINE in l)
                program, _ = self.reopen()
                if killed_at == "mobile.upload_stored":  # whole and noted: filed, though never answered
                    self.assertIn("1 importée(s)", self.wait_for_recovery(before))
                deadline = time.monotonic() + 60
                while list(pending.glob("*.json")) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(list(pending.glob("*.json")), [])
                self.assertEqual(sorted(p.name for p in self.uploads_dir().glob(".*")), [])
                self.assertEqual(sorted(p.name for p in pending.glob(".*")), [])
                self.start_capture(program)
                status, answer = upload(photo, "IMG_0.jpg")
                self.assertEqual(status, 200, answer)
                program.ok("ingest_import_files", {"paths": [str(self.uploads_dir() / answer["data"]["filename"])],
                                                  "patientId": "p1", "sessionId": "s1", "acquisitionMethod": "mobile"})
                program.close()
                self.assertEqual(self.photos_in_catalog(), [photo])  # filed once
                # What stays in the upload folder is the photo filed, under its names.
                for p in self.uploads_dir().iterdir():
                    if p.is_file():
                        self.assertEqual(p.read_bytes(), photo, p.name)
                self.assert_rows_and_files_agree()

    def write_package(self):
        """A case of three photos written by the program from a first catalog."""
        first = Path(self.tmp.name) / "sender"
        program = Program(self.home)
        program.ok("catalog_create", {"params": {"path": str(first), "practitioner_id": None}})
        program.ok("patient_create", {"params": {"id": "p1", "nom": "Dupont", "prenom": "Marie"}})
        done = self.import_all(program)
        package = Path(self.tmp.name) / "cas.ostrel"
        program.ok("envoi_ecrire", {"caseId": None, "photoIds": [d["id"] for d in done], "titre": "Bilan",
                                    "garderIdentite": True, "chemin": str(package), "emetteur": None})
        program.close()
        return package

    def test_case_import_killed(self):
        package = self.write_package()
        # (crash point, photos with a row after the kill)
        for point in ["envoi.original_staged#2", "envoi.photo_placed#2"]:
            with self.subTest(point=point):
                shutil.rmtree(self.root, ignore_errors=True)
                program = Program(self.home)
                program.ok("catalog_create", {"params": {"path": str(self.root), "practitioner_id": None}})
                program.close()
                program, _ = self.reopen(point)
                program.send("envoi_importer", {"chemin": str(package)})
                self.assertTrue(program.died_by_kill())
                # No photo row without its files, whatever the kill left on disk.
                self.assertEqual(self.count("SELECT COUNT(*) FROM photos"), 0)
                left = list(self.root.glob("media/patients/*/sessions/*/.staging/**/*")) + \
                    self.session_files("raw")
                self.assertTrue(left, "the kill should have left files")

                program, line = self.reopen()
                self.assertNotIn(" 0 fichier(s)", line)
                self.assert_rows_and_files_agree()
                report = program.ok("envoi_importer", {"chemin": str(package)})
                program.close()
                self.assertEqual(report["photos"], 3)
                self.assertEqual(report["fichiersNonRanges"], 0)
                self.assertEqual(self.count("SELECT COUNT(*) FROM photos WHERE raw_path <> '' AND "
                                            "proxy_path <> '' AND thumb_path <> ''"), 3)
                self.assertEqual(len(self.session_files("raw")), 3)
                self.assertEqual(list(self.root.glob("media/patients/*/sessions/*/.staging/*/*")), [])
                self.assert_rows_and_files_agree()


if __name__ == "__main__":
    crash_test.main_in_own_network()
