#!/usr/bin/env python3
"""Kills the real program between a camera's "received" and the import: FTP
uploads answered 226, and photos dropped into the hot folder; starts it
again on the same folders and checks that every acknowledged photo is in
the catalog exactly once with its files, in the session it was sent for,
and that nothing is left behind (no noted upload, no dropped file).

Runs inside a network namespace of its own (the FTP port 2121 is fixed):
the script moves itself there first.

    capture_crash_test.py OSTREL_BINARY NETNS_SCRIPT
"""
import ftplib
import json
import os
import random
import shutil
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import crash_test  # noqa: E402  (the Program runner and the rows-and-files check)
from crash_test import Program, log_text  # noqa: E402

FTP_DONE_LINE = "[FTP] reprise des photos reçues avant l'arrêt terminée"


def wait_for(predicate, what, limit=120):
    deadline = time.monotonic() + limit  # a hang, not a speed check
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("never happened: " + what)


class HeldCatalog:
    """The catalog's database held by another program: the sqlite3 shell in a
    transaction of its own (BEGIN EXCLUSIVE) until release()."""

    def __init__(self, database, work):
        held = work / "held"
        held.unlink(missing_ok=True)
        self.shell = subprocess.Popen(["sqlite3", "-bail", "-batch", str(database)], stdin=subprocess.PIPE,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        self.shell.stdin.write(f".timeout 20000\nBEGIN EXCLUSIVE;\n.shell touch '{held}'\n")
        self.shell.stdin.flush()
        wait_for(lambda: held.exists() or self.shell.poll() is not None, "the sqlite3 shell's lock", 30)
        assert held.exists(), "the sqlite3 shell could not take the catalog"

    def release(self):
        self.shell.stdin.write("COMMIT;\n.quit\n")
        self.shell.stdin.close()
        self.shell.wait(timeout=30)


class CaptureCrash(unittest.TestCase):
    # The folders, fixtures and checks of the other crash cases (not their tests).
    setUp = crash_test.CrashCase.setUp
    tearDown = crash_test.CrashCase.tearDown
    new_catalog = crash_test.CrashCase.new_catalog
    reopen = crash_test.CrashCase.reopen
    db = crash_test.CrashCase.db
    session_files = crash_test.CrashCase.session_files
    assert_rows_and_files_agree = crash_test.CrashCase.assert_rows_and_files_agree
    count = crash_test.CrashCase.count

    def fresh(self):
        for p in (self.root, self.home):
            shutil.rmtree(p, ignore_errors=True)
        self.home.mkdir()
        program = Program(self.home)
        self.new_catalog(program)
        program.close()

    def filed(self):
        with self.db() as db:
            return sorted((r[0], r[1]) for r in db.execute("SELECT original_filename, session_id FROM photos"))

    def upload_folder(self):
        return self.root / "upload"

    def drain(self, program):
        """Reads the program's output from now on (its events and trace lines),
        so that it never waits on a full pipe while photos arrive."""
        program.drain = threading.Thread(target=lambda: [None for _ in program.proc.stdout])
        program.drain.start()

    def killed_on_its_own(self, program, limit=120, kill=False):
        """Waits, its input left open, for the program to reach its crash point
        (or kills it at once, with `kill`)."""
        if not getattr(program, "drain", None):
            self.drain(program)
        drain = program.drain
        if kill:
            program.proc.kill()
        try:
            program.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            program.proc.kill()
            drain.join()
            self.fail("the program never reached its crash point")
        drain.join()
        return program.died_by_kill()

    def lines(self, text):
        return sum(1 for l in log_text(self.home).splitlines() if text in l)

    def assert_filed_once(self, acknowledged, sent, session):
        """Every acknowledged photo once, in its session; a photo received but
        not yet acknowledged when the program died may be filed too."""
        filed = self.filed()
        names = [n for n, _ in filed]
        self.assertEqual(len(names), len(set(names)), f"a photo filed twice: {filed}")
        self.assertLessEqual(set(acknowledged), set(names), filed)
        self.assertLessEqual(set(names), set(sent), filed)
        self.assertEqual({s for _, s in filed}, {session})

    # ---- FTP ---------------------------------------------------------------

    def send_by_ftp(self, program, photos):
        """Uploads the photos ((name, local file) or a count of the sources)
        one after another; answers the local files answered 226."""
        if isinstance(photos, int):
            photos = [(f"IMG_{i}.jpg", self.sources[i]) for i in range(photos)]
        credentials = program.ok("ftp_get_credentials")
        program.ok("ftp_start_server", {"sessionId": "s1", "patientId": "p1"})
        self.drain(program)
        acknowledged = []
        try:
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", 2121, timeout=30)
            ftp.login(credentials["username"], credentials["password"])
            for name, local in photos:
                with open(local, "rb") as f:
                    reply = ftp.storbinary("STOR " + name, f)
                if reply.startswith("226"):
                    acknowledged.append(local)
            ftp.quit()
        except (OSError, EOFError, ftplib.Error):
            pass  # the program died under the camera
        return acknowledged

    def originals(self):
        with self.db() as db:
            return sorted(r[0] for r in db.execute("SELECT raw_content_hash FROM photos"))

    def test_ftp_upload_killed_after_its_226(self):
        # (photos the camera sends, where the program dies)
        for sent, killed_at in [(1, "ftp.acknowledged"), (3, "ftp.acknowledged#3"), (2, "import.proxy_written"),
                                (3, "ftp.before_import#2")]:
            with self.subTest(killed_at=killed_at):
                self.fresh()
                program, _ = self.reopen(killed_at)
                acknowledged = [f"IMG_{self.sources.index(p)}.jpg" for p in self.send_by_ftp(program, sent)]
                self.assertTrue(self.killed_on_its_own(program))
                self.assertGreaterEqual(len(acknowledged), 1)
                noted = list((self.upload_folder() / ".pending").glob("*.json"))
                self.assertTrue(noted, "the kill should leave a received photo unfiled")

                before = self.lines(FTP_DONE_LINE)
                program, _ = self.reopen()
                wait_for(lambda: self.lines(FTP_DONE_LINE) > before, "the recovery of the FTP uploads")
                program.close()
                self.assert_filed_once(acknowledged, [f"IMG_{i}.jpg" for i in range(sent)], "s1")
                self.assert_rows_and_files_agree()
                left = [p for p in self.upload_folder().rglob("*") if p.is_file()]
                self.assertEqual(left, [], "nothing acknowledged stays in the upload folder")

                # A third run takes nothing in again.
                filed = len(self.filed())
                program, _ = self.reopen()
                program.close()
                self.assertEqual(len(self.filed()), filed)

    def test_ftp_namesakes_waiting_when_killed(self):
        # 30 photos, then 10 others all sent as IMG_0001.JPG; the program dies
        # at its 31st import, the ten still waiting under their own names.
        photos = []
        for i in range(40):
            local = self.files / f"sent_{i}.jpg"
            subprocess.run(["convert", "-size", f"900x{600 + i}", "gradient:navy-gold", str(local)], check=True)
            photos.append((f"DSC_{i:04d}.JPG" if i < 30 else "IMG_0001.JPG", str(local)))
        self.fresh()
        program, _ = self.reopen("ftp.before_import#31")
        acknowledged = self.send_by_ftp(program, photos)
        self.assertEqual(len(acknowledged), 40, "every photo answered 226 before the 31st import")
        self.assertTrue(self.killed_on_its_own(program))
        noted = list((self.upload_folder() / ".pending").glob("*.json"))
        self.assertGreaterEqual(len(noted), 10, "the namesakes wait, each noted")

        before = self.lines(FTP_DONE_LINE)
        program, _ = self.reopen()
        wait_for(lambda: self.lines(FTP_DONE_LINE) > before, "the recovery of the FTP uploads")
        program.close()
        sent = sorted(crash_test.blake3_of(local) for _, local in photos)
        self.assertEqual(self.originals(), sent)  # all 40, each once, byte for byte
        self.assertEqual(sum(1 for n, _ in self.filed() if n == "IMG_0001.JPG"), 10)
        self.assert_rows_and_files_agree()
        left = [p for p in self.upload_folder().rglob("*") if p.is_file()]
        self.assertEqual(left, [], "nothing acknowledged stays in the upload folder")

    def test_ftp_photos_waiting_for_a_held_catalog_killed(self):
        # The sqlite3 shell holds the catalog (BEGIN EXCLUSIVE) while photos
        # are answered 226; the program dies while they wait: at its second
        # try, or at moments drawn at random (seeded; OSTREL_CRASH_SEED,
        # OSTREL_CRASH_RANDOM_KILLS) between the answers and the ~12 s after.
        seed = int(os.environ.get("OSTREL_CRASH_SEED", "83"))
        rng = random.Random(seed)
        cases = [("ftp.catalog_busy#2", None)]
        cases += [(None, round(rng.uniform(0.0, 12.0), 2))
                  for _ in range(int(os.environ.get("OSTREL_CRASH_RANDOM_KILLS", "2")))]
        for killed_at, after in cases:
            with self.subTest(killed_at=killed_at, after=after, seed=seed):
                self.fresh()
                program, _ = self.reopen(killed_at)
                shell = HeldCatalog(self.root / "catalog.db", Path(self.tmp.name))
                acknowledged = [f"IMG_{self.sources.index(p)}.jpg" for p in self.send_by_ftp(program, 3)]
                self.assertEqual(len(acknowledged), 3)
                if after is None:
                    self.assertTrue(self.killed_on_its_own(program, limit=60))
                else:
                    time.sleep(after)
                    self.assertTrue(self.killed_on_its_own(program, kill=True))
                shell.release()

                before = self.lines(FTP_DONE_LINE)
                program, _ = self.reopen()
                wait_for(lambda: self.lines(FTP_DONE_LINE) > before and len(self.filed()) == 3,
                         "the recovery of the FTP uploads")
                program.close()
                self.assert_filed_once(acknowledged, acknowledged, "s1")
                self.assert_rows_and_files_agree()
                left = [p for p in self.upload_folder().rglob("*") if p.is_file()]
                self.assertEqual(left, [], "nothing acknowledged stays in the upload folder")

    def test_ftp_refused_photo_killed_as_it_is_handed_to_the_user(self):
        # A photo the import refuses is moved into the folder kept for the
        # user; the program dies before its note goes. The next opening
        # leaves it there once, and files the photo sent after it.
        refused = self.files / "refused.jpg"
        refused.write_bytes(b"\xff\xd8" + b"A" * 2000 + b"\xff\xd9")  # whole markers, nothing decodable
        self.fresh()
        program, _ = self.reopen("ftp.kept_for_user")
        # The second photo may or may not be answered before the queue, at the
        # first one, reaches the point where the program dies.
        acknowledged = self.send_by_ftp(program, [("IMG_9.jpg", str(refused)), ("IMG_0.jpg", self.sources[0])])
        self.assertTrue(self.killed_on_its_own(program))
        good = ["IMG_0.jpg"] if self.sources[0] in acknowledged else []

        before = self.lines(FTP_DONE_LINE)
        program, _ = self.reopen()
        wait_for(lambda: self.lines(FTP_DONE_LINE) > before and len(self.filed()) >= len(good),
                 "the recovery of the FTP uploads")
        program.close()
        self.assert_filed_once(good, ["IMG_0.jpg"], "s1") if self.filed() else self.assertEqual(good, [])
        kept = self.upload_folder() / ".photos-non-importees"
        left = sorted(str(p.relative_to(self.upload_folder())) for p in self.upload_folder().rglob("*") if p.is_file())
        if not good:  # cut by the kill, never answered: a leftover of the next cleaning
            left = [name for name in left if name != "IMG_0.jpg"]
        self.assertEqual(left, [".photos-non-importees/IMG_9.jpg"])
        self.assertEqual((kept / "IMG_9.jpg").read_bytes(), refused.read_bytes())

    # ---- hot folder ---------------------------------------------------------

    def test_hot_folder_drops_killed_before_their_import(self):
        watched = Path(self.tmp.name) / "watched"
        # (where the program dies, the session the hot folder is started on after the restart)
        for killed_at, restart_on in [("hotfolder.before_import", None), ("hotfolder.before_import#2", "s2"),
                                      ("import.proxy_written", None)]:
            with self.subTest(killed_at=killed_at):
                self.fresh()
                shutil.rmtree(watched, ignore_errors=True)
                (watched / "cam").mkdir(parents=True)
                program, _ = self.reopen(killed_at)
                program.ok("hotfolder_start", {"watchPath": str(watched), "sessionId": "s1", "patientId": "p1"})
                time.sleep(0.05)  # written after the start, not at its instant
                dropped = []
                for i, source in enumerate(self.sources):
                    name = f"IMG_{i}.jpg"
                    staged = Path(self.tmp.name) / name
                    shutil.copy(source, staged)
                    os.rename(staged, watched / "cam" / name)  # whole at once, as a tethering tool does
                    dropped.append(name)
                self.assertTrue(self.killed_on_its_own(program))
                self.assertTrue(list((watched / "cam").iterdir()), "the kill should leave a dropped photo")

                program, _ = self.reopen()
                if restart_on:  # the next capture, for another session
                    program.ok("hotfolder_start", {"watchPath": str(watched), "sessionId": restart_on,
                                                   "patientId": "p1"})
                runs = self.home / ".config/ostrel/hotfolder_runs.json"

                def killed_run_noted():
                    try:
                        return any(r["sessionId"] == "s1" for r in json.loads(runs.read_text()))
                    except (OSError, ValueError):
                        return False

                # Filed, and the killed run forgotten once its files are in.
                wait_for(lambda: not any((watched / "cam").iterdir()) and len(self.filed()) == len(dropped)
                         and not killed_run_noted(), "the recovery of the dropped photos")
                if restart_on:
                    program.ok("hotfolder_stop")
                program.close()
                self.assert_filed_once(dropped, dropped, "s1")
                self.assertEqual(len(self.filed()), len(dropped))
                self.assert_rows_and_files_agree()
                self.assertFalse(runs.exists(), runs.read_text() if runs.exists() else "")


    def test_hot_folder_photo_taken_up_then_killed_and_its_name_taken(self):
        # The program dies as it starts the import of cam/IMG_0001.JPG, taken
        # up under a link of its own; while it is down the camera's tool
        # writes another photo under the same name. The next opening files
        # both, each under its name.
        watched = Path(self.tmp.name) / "watched"
        (watched / "cam").mkdir(parents=True)
        first, second = self.files / "first.jpg", self.files / "second.jpg"
        for local, size in ((first, "900x600"), (second, "900x601")):
            subprocess.run(["convert", "-size", size, "gradient:teal-gold", str(local)], check=True)
        self.fresh()
        program, _ = self.reopen("hotfolder.before_import")
        program.ok("hotfolder_start", {"watchPath": str(watched), "sessionId": "s1", "patientId": "p1"})
        time.sleep(0.05)  # written after the start, not at its instant

        def write(local):
            staged = Path(self.tmp.name) / "staged.jpg"
            shutil.copy(local, staged)
            os.rename(staged, watched / "cam" / "IMG_0001.JPG")  # whole at once, as a tethering tool does

        write(first)
        self.assertTrue(self.killed_on_its_own(program))
        held = list((watched / "cam" / ".ostrel-en-cours").glob("*/IMG_0001.JPG"))
        self.assertEqual(len(held), 1, "the photo waits under its own link")
        write(second)  # replaces the camera's name, not the photo taken up

        program, _ = self.reopen()
        wait_for(lambda: len(self.filed()) == 2 and not [p for p in watched.rglob("*") if p.is_file()],
                 "the recovery of the photo taken up and of its namesake")
        program.close()
        self.assertEqual(self.originals(), sorted(crash_test.blake3_of(p) for p in (first, second)))
        self.assertEqual(self.filed(), [("IMG_0001.JPG", "s1"), ("IMG_0001.JPG", "s1")])
        self.assert_rows_and_files_agree()
        self.assertEqual(list(watched.rglob("*")), [watched / "cam"])

if __name__ == "__main__":
    crash_test.main_in_own_network()
