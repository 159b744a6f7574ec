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


def entries(folder):
    """Everything under `folder` (hidden entries too), read while the
    program may be removing some of it."""
    out = []
    for top, dirs, files in os.walk(folder):
        out += [Path(top) / n for n in dirs + files]
    return sorted(out)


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
    fresh = crash_test.CrashCase.fresh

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

    def recover_ftp_uploads(self, also=lambda: True):
        """Starts the program again, waits until it has taken in the FTP
        uploads an earlier run left (and `also` holds), and closes it."""
        before = self.lines(FTP_DONE_LINE)
        program, _ = self.reopen()
        wait_for(lambda: self.lines(FTP_DONE_LINE) > before and also(), "the recovery of the FTP uploads")
        program.close()

    def assert_upload_folder_empty(self):
        left = [p for p in self.upload_folder().rglob("*") if p.is_file()]
        self.assertEqual(left, [], "nothing acknowledged stays in the upload folder")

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

                self.recover_ftp_uploads()
                self.assert_filed_once(acknowledged, [f"IMG_{i}.jpg" for i in range(sent)], "s1")
                self.assert_rows_and_files_agree()
                self.assert_upload_folder_empty()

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

        self.recover_ftp_uploads()
        sent = sorted(crash_test.blake3_of(local) for _, local in photos)
        self.assertEqual(self.originals(), sent)  # all 40, each once, byte for byte
        self.assertEqual(sum(1 for n, _ in self.filed() if n == "IMG_0001.JPG"), 10)
        self.assert_rows_and_files_agree()
        self.assert_upload_folder_empty()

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

                self.recover_ftp_uploads(lambda: len(self.filed()) == 3)
                self.assert_filed_once(acknowledged, acknowledged, "s1")
                self.assert_rows_and_files_agree()
                self.assert_upload_folder_empty()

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

        self.recover_ftp_uploads(lambda: len(self.filed()) >= len(good))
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

    def test_hot_folder_photos_that_could_not_be_filed_then_a_restart(self):
        """Photos dropped while no catalog is open, or while the sqlite3 shell
        holds the catalog's database: each waits in a folder of its own. The
        program is killed, or closed, meanwhile; at the next opening of the
        catalog every photo is filed once, into the session it was sent for,
        and nothing is left."""
        watched = Path(self.tmp.name) / "watched"
        runs = self.home / ".config/ostrel/hotfolder_runs.json"
        for catalog_then, end in [("closed", "kill"), ("closed", "close"), ("held", "kill")]:
            with self.subTest(catalog=catalog_then, end=end):
                self.fresh()
                shutil.rmtree(watched, ignore_errors=True)
                watched.mkdir()
                shell = None
                if catalog_then == "closed":
                    program = Program(self.home)
                else:
                    program, _ = self.reopen()
                    shell = HeldCatalog(self.root / "catalog.db", Path(self.tmp.name))
                program.ok("hotfolder_start", {"watchPath": str(watched), "sessionId": "s1", "patientId": "p1"})
                time.sleep(0.05)  # written after the start, not at its instant
                for i, source in enumerate(self.sources):
                    subprocess.run(["cp", source, str(watched / f"IMG_{i}.jpg")], check=True)
                self.drain(program)
                held = lambda: [p for p in entries(watched / ".ostrel-en-cours") if p.name.startswith("IMG_")]
                wait_for(lambda: len(held()) == len(self.sources), "every photo waiting in its own folder")
                if shell:  # their tries meet the database held
                    time.sleep(7)
                    self.assertEqual(len(held()), len(self.sources), "they wait in their own folders")
                if end == "kill":
                    self.assertTrue(self.killed_on_its_own(program, kill=True))
                else:
                    program.proc.stdin.close()
                    program.proc.wait(timeout=120)
                    program.drain.join()
                self.assertEqual(len(held()), len(self.sources), "nothing removed them meanwhile")
                if shell:  # it lets go while the program is down
                    shell.release()

                program, _ = self.reopen()
                # Filed, and the run forgotten once its photos are in.
                wait_for(lambda: len(self.filed()) == len(self.sources) and not entries(watched)
                         and not runs.exists(), "the photos filed")
                program.close()
                names = [f"IMG_{i}.jpg" for i in range(len(self.sources))]
                self.assert_filed_once(names, names, "s1")
                self.assertEqual(self.originals(), sorted(crash_test.blake3_of(p) for p in self.sources))
                self.assert_rows_and_files_agree()

    # ---- tethered camera ----------------------------------------------------

    def camera_photo(self, name, size):
        """A JPEG of several megabytes (noise compresses badly): its download
        takes more than one piece."""
        p = self.files / name
        subprocess.run(["convert", "-size", size, "xc:gray", "+noise", "Random", "-quality", "95", str(p)], check=True)
        return p

    def kept_in_buffer(self):
        index = self.root / "nikon_buffer" / "index.json"
        return json.loads(index.read_text()) if index.exists() else []

    def left_by_camera(self):
        return [str(p.relative_to(self.upload_folder())) for p in entries(self.upload_folder())]

    def wait_while_serving(self, program, predicate, what, limit=120):
        """Waits, the program's answers and events read meanwhile."""
        deadline = time.monotonic() + limit  # a hang, not a speed check
        while time.monotonic() < deadline:
            program.ok("nikon_status")
            if predicate():
                return
            time.sleep(0.1)
        told = [l for l in log_text(self.home).splitlines() if "[nikon" in l][-40:]
        raise AssertionError("never happened: " + what + "\n" + "\n".join(told))

    def test_tethered_photo_killed_before_the_camera_was_told(self):
        """The program dies with a live photo of the camera in its own folder
        of the upload folder, before the camera was told it came: whole (in
        the import or just before it), the next opening files it; cut in the
        middle of its transfer, the next connection of the camera fetches it
        again. The camera here, as a body does, counts the object handed over
        as done at the next session's first request. Then the camera itself
        is killed in the middle of a transfer, the program running on: its
        next connection fetches the photo again. Every photo is filed once,
        byte for byte, and nothing is left in the upload folder."""
        from sim_client import CameraProcess
        first = self.camera_photo("first.jpg", "2000x1400")
        second = self.camera_photo("second.jpg", "1300x1000")
        third = self.camera_photo("third.jpg", "2000x1500")
        # (where the program dies, whether the photo is whole there)
        for killed_at, whole in [("nikon.downloaded", True), ("import.proxy_written", True),
                                 ("nikon.chunk_written#2", False)]:
            with self.subTest(killed_at=killed_at):
                self.fresh()
                with CameraProcess({"data_chunk": 262144}) as cam:
                    program, _ = self.reopen(killed_at)
                    program.ok("nikon_start_pairing", {"addr": cam.addr, "sessionId": "s1", "patientId": "p1"})
                    program.ok("nikon_confirm_pairing")
                    wait_for(lambda: cam.requests(0x9010), "the first drain")
                    cam.call({"op": "shoot", "name": "DCIM/100NIKON/DSC_0001.JPG", "file": str(first)})
                    self.assertTrue(self.killed_on_its_own(program))
                    left = list((self.upload_folder() / ".nikon").glob("*/DSC_0001.JPG"))
                    self.assertEqual(len(left), 1, "the kill should leave the download in its own folder")
                    self.assertEqual(cam.call({"op": "log"})["acks"], [], "the camera was told nothing")

                    program, _ = self.reopen()
                    if whole:  # filed at the opening, the camera away
                        self.wait_while_serving(program, lambda: len(self.filed()) == 1, "the whole photo filed")
                    profile = program.ok("nikon_list_profiles")[0]
                    program.ok("nikon_reconnect", {"profileId": profile["id"], "sessionId": "s1", "patientId": "p1"})
                    self.wait_while_serving(program, lambda: len(self.filed()) == 1 and
                                            not (self.upload_folder() / ".nikon").exists(), "the photo filed")
                    wait_for(lambda: not cam.call({"op": "state"})["queue"], "the camera's queue emptied")
                    # A live photo after it comes as usual.
                    cam.call({"op": "shoot", "name": "DCIM/100NIKON/DSC_0002.JPG", "file": str(second)})
                    self.wait_while_serving(program, lambda: len(self.filed()) == 2, "the next live photo")
                    self.assertEqual(self.kept_in_buffer(), [])
                    program.close()
                self.assertEqual(self.originals(), sorted(crash_test.blake3_of(p) for p in (first, second)))
                self.assertEqual({s for _, s in self.filed()}, {"s1"})
                self.assert_rows_and_files_agree()
                self.assertEqual(self.left_by_camera(), [])

        with self.subTest(killed="the camera, mid-transfer"):
            self.fresh()
            cam = CameraProcess({"data_chunk": 262144}).start()
            try:
                program, _ = self.reopen()
                program.ok("nikon_start_pairing", {"addr": cam.addr, "sessionId": "s1", "patientId": "p1"})
                program.ok("nikon_confirm_pairing")
                wait_for(lambda: cam.requests(0x9010), "the first drain")
                # Connected again from its profile, so that a cut ends the
                # loop (no reconnection of its own, as right after pairing).
                program.ok("nikon_disconnect")
                profile = program.ok("nikon_list_profiles")[0]
                program.ok("nikon_reconnect", {"profileId": profile["id"], "sessionId": "s1", "patientId": "p1"})
                wait_for(lambda: len(cam.requests(0x9010)) >= 2, "the drain of the new connection")
                # Its second piece comes late: the camera dies meanwhile.
                cam.call({"op": "fault", "opcode": 0x101B, "action": "delay", "ms": 5000, "skip": 1})
                shot = cam.call({"op": "shoot", "name": "DCIM/100NIKON/DSC_0003.JPG", "file": str(third)})
                self.wait_while_serving(program, lambda: len(cam.requests(0x101B)) >= 2, "the second piece asked", 30)
                cam.proc.kill()
                cam.proc.wait()
                port = cam.port
                cam.stop()
                self.wait_while_serving(program, lambda: not program.ok("nikon_status")["eventLoopRunning"],
                                        "the loop ended with its camera")
                self.assertEqual(self.filed(), [])
                # The same body again, the photo still on its card and in its queue.
                cam = CameraProcess({"data_chunk": 262144, "port": port, "objects": [
                    {"handle": shot["handle"], "name": "DCIM/100NIKON/DSC_0003.JPG", "file": str(third)}]}).start()
                program.ok("nikon_reconnect", {"profileId": profile["id"], "sessionId": "s1", "patientId": "p1"})
                self.wait_while_serving(program, lambda: len(self.filed()) == 1 and
                                        not (self.upload_folder() / ".nikon").exists(), "the photo filed")
                wait_for(lambda: not cam.call({"op": "state"})["queue"], "the camera's queue emptied")
                self.assertEqual(self.kept_in_buffer(), [])
                program.close()
            finally:
                cam.stop()
            self.assertEqual(self.originals(), [crash_test.blake3_of(third)])
            self.assertEqual(self.filed(), [("DSC_0003.JPG", "s1")])
            self.assert_rows_and_files_agree()
            self.assertEqual(self.left_by_camera(), [])


    def test_tethered_photos_killed_at_random_moments(self):
        """The program killed at a random moment once the camera began to
        serve a live photo (in its download, its flush, its import, its
        removal, before or after the camera was told), started again, the
        camera connected again: every photo is filed once, byte for byte,
        and nothing is left in the upload folder. OSTREL_CAPTURE_KILLS sets
        the number of kills (4 by default), OSTREL_CAPTURE_SEED the seed."""
        import random
        from sim_client import CameraProcess
        kills = int(os.environ.get("OSTREL_CAPTURE_KILLS", "4"))
        seed = int(os.environ.get("OSTREL_CAPTURE_SEED", str(random.randrange(1 << 30))))
        rng = random.Random(seed)
        shots = [self.camera_photo(f"shot{i}.jpg", f"{1500 + 10 * i}x1100") for i in range(kills)]
        self.fresh()
        with CameraProcess({"data_chunk": 262144}) as cam:
            program, _ = self.reopen()
            program.ok("nikon_start_pairing", {"addr": cam.addr, "sessionId": "s1", "patientId": "p1"})
            program.ok("nikon_confirm_pairing")
            wait_for(lambda: cam.requests(0x9010), "the first drain")
            profile = program.ok("nikon_list_profiles")[0]
            moments = []
            for i, shot in enumerate(shots):
                handle = cam.call({"op": "shoot", "name": f"DCIM/100NIKON/DSC_{i:04d}.JPG", "file": str(shot)})["handle"]
                deadline = time.monotonic() + 60  # a hang, not a speed check
                while str(handle) not in cam.call({"op": "log"})["served"]:
                    self.assertLess(time.monotonic(), deadline, "the camera never served the photo")
                delay = rng.uniform(0, 0.1)
                moments.append(round(delay, 3))
                time.sleep(delay)
                self.assertTrue(self.killed_on_its_own(program, kill=True))
                drains = len(cam.requests(0x9010))
                program, _ = self.reopen()
                program.ok("nikon_reconnect", {"profileId": profile["id"], "sessionId": "s1", "patientId": "p1"})
                # The next photo is shot once the new connection listed the
                # card: one shot before that is, rightly, taken as shot
                # between two sessions and goes to the buffer.
                wait_for(lambda: len(cam.requests(0x9010)) > drains, "the drain of the new connection")
                what = f"photo {i} filed (seed {seed}, kills {moments})"
                self.wait_while_serving(program, lambda: len(self.filed()) == i + 1 and
                                        not (self.upload_folder() / ".nikon").exists(), what)
                wait_for(lambda: not cam.call({"op": "state"})["queue"], "the camera's queue emptied")
            self.assertEqual(self.kept_in_buffer(), [])
            program.close()
        self.assertEqual(self.originals(), sorted(crash_test.blake3_of(p) for p in shots), f"seed {seed}, {moments}")
        self.assert_rows_and_files_agree()
        self.assertEqual(self.left_by_camera(), [])


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools" / "ptpip_camera"))
    crash_test.main_in_own_network()
