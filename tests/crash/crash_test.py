#!/usr/bin/env python3
"""Kills the real program with SIGKILL in the middle of an import, a purge
and a stream of history writes, starts it again on the same folders and
checks what the catalog and the disk hold: every file a row names exists,
every file of the session folders is named by a row, no staged copy is
left, the database passes its integrity check, and a second run gives the
result a run without the kill would have given.

The program runs headless (JSON requests on standard input) in a network
namespace of its own. OSTREL_CRASH_AT names the point where it kills
itself; the history case is killed from outside after a number of answers.

    crash_test.py OSTREL_BINARY NETNS_SCRIPT
"""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

BINARY = None
NETNS = None
CLEANING_LINE = "[Catalogue] Nettoyage à l'ouverture : "


class Program:
    """One run of `ostrel --headless` with a private HOME."""

    def __init__(self, home, crash_at=None, prefix=()):
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and k != "OSTREL_CRASH_AT"}
        env["HOME"] = str(home)
        if crash_at:
            env["OSTREL_CRASH_AT"] = crash_at
        self.home = Path(home)
        self.stderr = open(self.home / "stderr.txt", "ab")
        # `prefix`: a command the program runs under (strace, in the
        # received-on-disk test).
        self.proc = subprocess.Popen([NETNS, *prefix, BINARY, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, env=env, text=True, bufsize=1)
        self.next_id = 0
        self.answers = {}

    def send(self, cmd, args=None):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        return self.next_id

    def answer(self, wanted):
        """The answer to request `wanted`, or None when the program died first."""
        while wanted not in self.answers:
            line = self.proc.stdout.readline()
            if not line:
                return None
            try:
                msg = json.loads(line)
            except ValueError:
                continue  # the import's trace lines
            if isinstance(msg, dict) and "id" in msg:
                self.answers[msg["id"]] = msg
        return self.answers[wanted]

    def ok(self, cmd, args=None):
        a = self.answer(self.send(cmd, args))
        assert a is not None, f"{cmd}: the program ended"
        assert "ok" in a, f"{cmd}: {a.get('err')}"
        return a["ok"]

    def err(self, cmd, args=None):
        a = self.answer(self.send(cmd, args))
        assert a is not None and "err" in a, f"{cmd}: {a}"
        return a["err"]

    def died_by_kill(self):
        """Waits for the end of a run that killed itself (or was killed)."""
        self.proc.stdin.close()
        while self.proc.stdout.readline():
            pass
        code = self.proc.wait()
        self.proc.stdout.close()
        self.stderr.close()
        return code == -signal.SIGKILL

    def kill(self):
        os.kill(self.proc.pid, signal.SIGKILL)
        return self.died_by_kill()

    def close(self):
        self.proc.stdin.close()
        while self.proc.stdout.readline():
            pass
        code = self.proc.wait()
        self.proc.stdout.close()
        self.stderr.close()
        if code != 0:
            tail = (self.home / "stderr.txt").read_bytes()[-3000:].decode(errors="replace")
            raise AssertionError(f"exit {code}; end of its standard error:\n{tail}")


def log_text(home):
    p = Path(home) / ".local/share/io.ostrel.desktop/logs/app.log"
    return p.read_text(errors="replace") if p.exists() else ""


def wait_for_cleaning(home, before):
    """Waits for the clean-up line of this opening; answers it."""
    deadline = time.monotonic() + 120  # a hang, not a speed check
    while time.monotonic() < deadline:
        lines = [l for l in log_text(home).splitlines() if CLEANING_LINE in l]
        if len(lines) > before:
            return lines[before]
        time.sleep(0.05)
    raise AssertionError("no clean-up line after the opening")


def cleaning_count(home):
    return sum(1 for l in log_text(home).splitlines() if CLEANING_LINE in l)


class CrashCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ostrel-crash-")
        self.home = Path(self.tmp.name) / "home"
        self.root = Path(self.tmp.name) / "catalog"
        self.files = Path(self.tmp.name) / "files"
        self.home.mkdir()
        self.files.mkdir()
        self.sources = []
        for i, colours in enumerate(["red-blue", "green-yellow", "white-black"]):
            p = self.files / f"IMG_{i}.jpg"
            subprocess.run(["convert", "-size", "900x600", f"gradient:{colours}", str(p)], check=True)
            self.sources.append(str(p))

    def tearDown(self):
        self.tmp.cleanup()

    # ---- helpers ---------------------------------------------------------

    def new_catalog(self, program):
        program.ok("catalog_create", {"params": {"path": str(self.root), "practitioner_id": None}})
        program.ok("patient_create", {"params": {"id": "p1", "nom": "Dupont", "prenom": "Marie"}})

    def fresh(self):
        """A new home and a new catalog, the program closed."""
        for p in (self.root, self.home):
            shutil.rmtree(p, ignore_errors=True)
        self.home.mkdir()
        program = Program(self.home)
        self.new_catalog(program)
        program.close()

    def reopen(self, crash_at=None):
        """Starts the program again on the same catalog and waits for its clean-up."""
        before = cleaning_count(self.home)
        program = Program(self.home, crash_at)
        self.assertTrue(program.ok("catalog_open", {"path": str(self.root)}))
        return program, wait_for_cleaning(self.home, before)

    def import_all(self, program):
        return program.ok("ingest_import_files",
                          {"paths": self.sources, "patientId": "p1", "sessionId": "s1"})

    def db(self):
        return sqlite3.connect(self.root / "catalog.db")

    def session_files(self, sub):
        base = self.root / "media/patients"
        return sorted(p for p in base.glob(f"*/sessions/*/{sub}/*") if p.is_file() or p.is_symlink())

    def assert_rows_and_files_agree(self):
        with self.db() as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            named = set()
            for row in db.execute("SELECT raw_path, proxy_path, thumb_path FROM photos"):
                for stored in row:
                    if stored:
                        p = Path(stored) if stored.startswith("/") else self.root / stored
                        self.assertTrue(p.exists(), f"row names a missing file: {stored}")
                        named.add(os.path.normpath(p))
        on_disk = {os.path.normpath(p) for sub in ("raw", "proxy", "thumbs") for p in self.session_files(sub)}
        self.assertEqual(on_disk - named, set(), "files that no row names")
        self.assertEqual(self.session_files(".staging"), [])

    def count(self, sql):
        with self.db() as db:
            return db.execute(sql).fetchone()[0]

    # ---- cases -----------------------------------------------------------

    def test_import_killed(self):
        # (crash point, where the kill leaves the first photo's files)
        cases = [("import.proxy_written", ".staging"), ("import.placed_before_commit", "proxy")]
        for point, left_in in cases:
            with self.subTest(point=point):
                if self.root.exists():
                    shutil.rmtree(self.root)
                program = Program(self.home, point)
                self.new_catalog(program)
                program.send("ingest_import_files", {"paths": self.sources, "patientId": "p1", "sessionId": "s1"})
                self.assertTrue(program.died_by_kill())
                # The kill left files and no row.
                self.assertEqual(self.count("SELECT COUNT(*) FROM photos"), 0)
                self.assertGreaterEqual(len(self.session_files(left_in)), 1)

                program, line = self.reopen()
                self.assertNotIn(" 0 fichier(s)", line)
                self.assert_rows_and_files_agree()
                # The second run imports every file once.
                done = self.import_all(program)
                self.assertEqual(sorted(d["filename"] for d in done), ["IMG_0.jpg", "IMG_1.jpg", "IMG_2.jpg"])
                program.close()
                self.assertEqual(self.count("SELECT COUNT(*) FROM photos"), 3)
                self.assertEqual(len(self.session_files("raw")), 3)
                self.assert_rows_and_files_agree()

    def test_board_export_killed_while_it_writes(self):
        program = Program(self.home)
        self.new_catalog(program)
        done = self.import_all(program)
        program.close()
        out = Path(self.tmp.name) / "Planches"
        out.mkdir()
        # The user's own files, one even under a name like ours: never touched.
        (out / "notes.txt").write_text("à garder")
        (out / ".autre.jpg.0123456789ab.tmp").write_text("pas à nous")
        board = {"outputWidth": 2400, "outputHeight": 1200, "rows": 1, "cols": 2, "background": "#000000",
                 "slots": [{"index": 0, "photoId": done[0]["id"]}, {"index": 1, "photoId": done[1]["id"]}],
                 "texts": []}
        request = {"input": {"board": board, "recipeId": "", "outputFolder": str(out), "filename": "planche"}}

        program, _ = self.reopen("output.temporary_written")
        program.send("composite_board_export", request)
        self.assertTrue(program.died_by_kill())
        left = sorted(p.name for p in out.glob(".planche.jpg.*.tmp"))
        self.assertEqual(len(left), 1, "the kill should leave the board's temporary file")

        program = Program(self.home)
        program.ok("catalog_open", {"path": str(self.root)})
        self.assertEqual(sorted(p.name for p in out.iterdir()), [".autre.jpg.0123456789ab.tmp", "notes.txt"])
        self.assertIn("[Sorties] Nettoyage au démarrage : 1 fichier(s) temporaire(s)", log_text(self.home))
        # The export again, whole this time: only the board is added.
        item = program.ok("composite_board_export", request)
        deadline = time.monotonic() + 120  # a hang, not a speed check
        while time.monotonic() < deadline and not (out / "planche.jpg").exists():
            time.sleep(0.1)
        program.close()
        self.assertEqual(sorted(p.name for p in out.iterdir()),
                         [".autre.jpg.0123456789ab.tmp", "notes.txt", "planche.jpg"], item)

    def test_export_killed_while_it_writes(self):
        program = Program(self.home)
        self.new_catalog(program)
        done = self.import_all(program)
        recipe = program.ok("export_recipe_create", {"input": {
            "name": "Web 256", "scaleMode": "long_edge", "scaleValue": 256, "quality": 80,
            "namingTemplate": "{{original_name}}"}})
        program.close()
        out = Path(self.tmp.name) / "Exports"
        out.mkdir()
        # The user's own files, one even under a name like ours: never touched.
        (out / "notes.txt").write_text("à garder")
        (out / ".autre.jpg.0123456789ab.tmp").write_text("pas à nous")
        request = {"input": {"photoIds": [done[0]["id"]], "recipeIds": [recipe["id"]], "outputFolder": str(out)}}

        program, _ = self.reopen("output.temporary_written")
        program.send("export_start", request)
        self.assertTrue(program.died_by_kill())
        left = [p.name for p in out.iterdir() if p.name not in ("notes.txt", ".autre.jpg.0123456789ab.tmp")]
        self.assertEqual(len(left), 1, f"the kill should leave the export's temporary file: {left}")
        self.assertTrue(left[0].startswith(".") and left[0].endswith(".tmp"), left)

        program = Program(self.home)
        program.ok("catalog_open", {"path": str(self.root)})
        self.assertEqual(sorted(p.name for p in out.iterdir()), [".autre.jpg.0123456789ab.tmp", "notes.txt"])
        self.assertIn("[Sorties] Nettoyage au démarrage : 1 fichier(s) temporaire(s)", log_text(self.home))
        # The export again, whole this time: only its file is added.
        program.ok("export_start", request)
        deadline = time.monotonic() + 120  # a hang, not a speed check
        while time.monotonic() < deadline:
            stats = program.ok("export_queue_stats")
            if stats["completed"] + stats["failed"] >= 1:
                break
            time.sleep(0.1)
        items = program.ok("export_queue_list")
        program.close()
        self.assertEqual([i["status"] for i in items], ["completed"], items)
        self.assertEqual(sorted(p.name for p in out.iterdir()),
                         sorted([".autre.jpg.0123456789ab.tmp", "notes.txt", Path(items[0]["outputPath"]).name]))

    def test_purge_killed(self):
        program = Program(self.home)
        self.new_catalog(program)
        photos = self.import_all(program)
        program.ok("photo_delete", {"photoId": photos[0]["id"]})
        program.close()

        # (what is deleted, its root id, rows left after its purge)
        for kind, root, photos_left in [("photo", photos[0]["id"], 2), ("patient", "p1", 0)]:
            with self.subTest(kind=kind):
                program, _ = self.reopen("purge.after_first_file")
                if kind == "patient":
                    program.ok("patient_delete", {"patientId": "p1"})
                files_before = len(self.session_files("*"))
                program.send("trash_purge", {"rootId": root})
                self.assertTrue(program.died_by_kill())
                # Rows first: the rows are gone, some of their files are not.
                self.assertEqual(self.count("SELECT COUNT(*) FROM photos"), photos_left)
                left = len(self.session_files("*"))
                self.assertLess(left, files_before)
                self.assertGreater(left, photos_left * 3)

                program, line = self.reopen()
                self.assertNotIn(" 0 fichier(s)", line)
                self.assertEqual(program.ok("trash_list"), [])
                program.close()
                self.assert_rows_and_files_agree()
                self.assertEqual(len(self.session_files("*")), photos_left * 3)
        self.assertFalse((self.root / "media/patients/p1").exists())

    def test_history_writes_killed(self):
        program = Program(self.home)
        self.new_catalog(program)
        photo = self.import_all(program)[0]["id"]
        sent = []
        for i in range(60):
            if i % 6 == 5:
                sent.append(program.send("photo_rotate_orientation", {"photoId": photo, "direction": "right"}))
            else:
                sent.append(program.send("photo_add_adjustment_to_history",
                                         {"photoId": photo, "parameterPath": "exposure", "parameterValue": str(i)}))
        self.assertIsNotNone(program.answer(sent[12]))
        self.assertTrue(program.kill())

        program, _ = self.reopen()
        with self.db() as db:
            sequences = [r[0] for r in db.execute(
                "SELECT sequence FROM photo_adjustments_history WHERE photo_id = ? ORDER BY sequence", (photo,))]
        self.assertEqual(sequences, list(range(len(sequences))))
        self.assertGreaterEqual(len(sequences), 1)  # a turn drops the entries after the cursor
        # The proxy is a whole picture, and the history goes on from where it stopped.
        proxy = self.count(f"SELECT proxy_path FROM photos WHERE id = '{photo}'")
        subprocess.run(["identify", str(self.root / proxy)], check=True, stdout=subprocess.DEVNULL)
        seq = program.ok("photo_add_adjustment_to_history",
                         {"photoId": photo, "parameterPath": "exposure", "parameterValue": "1"})
        self.assertEqual(seq, len(sequences))
        program.close()
        self.assert_rows_and_files_agree()


def blake3_of(path):
    """The BLAKE3 of a file, as the catalog stores an original's (b3sum)."""
    return subprocess.run(["b3sum", "--no-names", str(path)], check=True, capture_output=True,
                          text=True).stdout.strip()


PHONE = Path(__file__).resolve().parent.parent / "tools" / "mobile_phone" / "phone.py"


def identified_phone(program, folder, device_id="crash-phone"):
    """Allows pairing and starts the phone simulator (tests/tools/mobile_phone,
    under /usr/bin/python3 with python3-websockets) from 127.0.0.1: it
    identifies on "/ws" and keeps its socket open until the program ends
    (the phone route takes uploads only from the address of a phone of the
    capture session). Answers its process once the server shows it connected."""
    program.ok("mobile_set_pairing_allowed", {"allowed": True})
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    script = folder / "phone.json"
    script.write_text(json.dumps([
        {"op": "connect"}, {"op": "recv"},
        {"op": "identify", "deviceId": device_id, "deviceName": device_id, "model": "P8", "os": "Android 15"},
        {"op": "recv"}, {"op": "closed", "timeout": 3600}]))
    phone = subprocess.Popen(["/usr/bin/python3", str(PHONE), str(script), "--sync", str(folder)],
                             stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with urllib.request.urlopen("http://127.0.0.1:9001/status", timeout=5) as r:
            # "/status" names the phone, not its id (a key no caller is given).
            if json.loads(r.read()).get("data", {}).get("deviceName") == device_id:
                return phone
        time.sleep(0.05)
    phone.kill()
    raise AssertionError(f"the phone {device_id} never identified")


def post_photo(data, name, timeout=30):
    """POSTs one multipart photo to the phone route on this namespace's port
    9001; answers (status, body bytes), an error status included."""
    boundary = "ostrelcrash"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
            f"Content-Type: image/jpeg\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
    req = urllib.request.Request("http://127.0.0.1:9001/upload", data=body, method="POST",
                                 headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def main_in_own_network(hang_after=None):
    """The entry of a test file that runs its whole self inside the network
    namespace (argv: OSTREL_BINARY NETNS_SCRIPT [unittest args]): it enters
    the namespace first, then every program it starts is already inside.
    With `hang_after` (seconds) a run that hangs says where, before ctest's
    time-out kills it silently."""
    global BINARY, NETNS
    if os.environ.get("OSTREL_IN_NETNS") != "1":
        os.execvp(sys.argv[2], [sys.argv[2], sys.executable] + sys.argv)
    BINARY = sys.argv[1]
    NETNS = "/usr/bin/env"  # already inside the namespace
    if hang_after:
        import faulthandler
        faulthandler.dump_traceback_later(hang_after, exit=True)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)

if __name__ == "__main__":
    BINARY, NETNS = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
