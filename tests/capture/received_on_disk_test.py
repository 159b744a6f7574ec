#!/usr/bin/env python3
""""Received" means on disk: the real program runs under strace while a real
ftplib client stores a photo on port 2121 and a phone posts one to port
9001; the system calls show, in the order the kernel saw them, that the
photo's bytes (fdatasync), its note (fsync) and the folders that name them
(fsync) reached the disk before the "226" or the "200" was sent.

A kill cannot tell this apart (the page cache outlives the process), a power
cut can: without these flushes the camera or the phone is told a photo is
safe that a power cut can still take. The test fails when a flush is
missing and when it comes after the answer.

Runs inside a network namespace of its own (ports 2121 and 9001 are
fixed): the script moves itself there first.

    received_on_disk_test.py OSTREL_BINARY NETNS_SCRIPT
"""
import ftplib
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "tests" / "crash"))
import crash_test  # noqa: E402  (the headless program runner)
from crash_test import Program  # noqa: E402

TRACED = "fdatasync,fsync,sync_file_range,sendto,sendmsg,write,writev"
CALL = re.compile(r"^(\d+)\s+(?:(\w+)\((.*)|<\.\.\. (\w+) resumed>(.*))$")
FD_PATH = re.compile(r"^\d+<([^>]*)>")


class Call:
    def __init__(self, name, pid, args, start):
        self.name, self.pid, self.args, self.start, self.end = name, pid, args, start, None

    def path(self):
        m = FD_PATH.match(self.args)
        return m.group(1) if m else ""


def read_trace(path):
    """The traced calls in the order the kernel started them, each with the
    line at which it started and the one at which it returned."""
    calls, open_calls = [], {}
    for i, line in enumerate(Path(path).read_text(errors="replace").splitlines()):
        m = CALL.match(line)
        if not m:
            continue
        pid = m.group(1)
        if m.group(2):
            call = Call(m.group(2), pid, m.group(3), i)
            calls.append(call)
            if line.endswith("<unfinished ...>"):
                open_calls[pid] = call
            else:
                call.end = i
        elif pid in open_calls:
            open_calls.pop(pid).end = i
    return calls


def sent(calls, pattern):
    """The calls that sent a buffer matching `pattern`."""
    return [c for c in calls if c.name in ("sendto", "sendmsg", "write", "writev") and re.search(pattern, c.args)]


class ReceivedOnDisk(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ostrel-ondisk-")
        self.home = Path(self.tmp.name) / "home"
        self.root = Path(self.tmp.name) / "catalog"
        self.home.mkdir()
        self.trace = Path(self.tmp.name) / "trace.txt"
        # A 24 MP photo of noise (several MiB: its write-back starts while it arrives).
        self.photo = Path(self.tmp.name) / "IMG_0001.JPG"
        subprocess.run(["convert", "-size", "4000x3000", "xc:gray", "-attenuate", "0.5", "+noise", "Gaussian",
                        "-quality", "92", str(self.photo)], check=True)
        self.phone_photo = Path(self.tmp.name) / "phone.jpg"
        subprocess.run(["convert", "-size", "900x600", "gradient:red-blue", str(self.phone_photo)], check=True)

    def tearDown(self):
        self.tmp.cleanup()

    def start_phone_capture(self, program):
        program.ok("ingest_start_server", {"method": "mobile", "sessionId": "s1", "patientId": "p1"})
        deadline = time.monotonic() + 60  # a hang, not a speed check
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen("http://127.0.0.1:9001/health", timeout=5):
                    pass
                if self.post_photo(b"", "probe.jpg")[0] != 409:
                    return
            except OSError:
                pass
            time.sleep(0.1)
        self.fail("the phone capture session never opened")

    def post_photo(self, data, name):
        boundary = "ostrelondisk"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
                f"Content-Type: image/jpeg\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
        req = urllib.request.Request("http://127.0.0.1:9001/upload", data=body, method="POST",
                                     headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def assert_flushed_before(self, calls, after, answer, flushes):
        """Every (call name, path test, what) of `flushes` returned between the
        start of `after` and the start of `answer`."""
        for name, wanted, what in flushes:
            done = [c for c in calls if c.name == name and c.end is not None and wanted(c.path())
                    and after.start < c.end < answer.start]
            self.assertTrue(done, f"{what}: no {name} returned between lines {after.start} and {answer.start}")

    def test_photo_and_note_flushed_before_the_answer(self):
        program = Program(self.home)
        program.ok("catalog_create", {"params": {"path": str(self.root), "practitioner_id": None}})
        program.ok("patient_create", {"params": {"id": "p1", "nom": "Dupont", "prenom": "Marie"}})
        program.close()

        program = Program(self.home, prefix=("strace", "-f", "-qq", "-y", "-s", "40", "-e", "trace=" + TRACED,
                                             "-o", str(self.trace)))
        program.ok("catalog_open", {"path": str(self.root)})
        credentials = program.ok("ftp_get_credentials")
        upload = Path(program.ok("ftp_start_server", {"sessionId": "s1", "patientId": "p1"})["uploadPath"])
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", 2121, timeout=120)
        ftp.login(credentials["username"], credentials["password"])
        with open(self.photo, "rb") as f:
            self.assertTrue(ftp.storbinary("STOR IMG_0001.JPG", f, blocksize=256 * 1024).startswith("226"))
        ftp.quit()

        self.start_phone_capture(program)
        status, body = self.post_photo(self.phone_photo.read_bytes(), "phone.jpg")
        self.assertEqual(status, 200, body)
        program.ok("ftp_stop_server")
        program.close()

        calls = read_trace(self.trace)
        # FTP: between the 150 and the 226 of the store.
        opened = sent(calls, r'"150 ')
        acked = sent(calls, r'"226 ')
        self.assertEqual(len(opened), 1, "one data transfer")
        self.assertEqual(len(acked), 1)
        photo, pending = str(upload / "IMG_0001.JPG"), str(upload / ".pending")
        writeback = [c for c in calls if c.name == "sync_file_range" and c.path() == photo
                     and opened[0].start < c.start < acked[0].start]
        self.assertTrue(writeback, "the photo's write-back starts while it arrives")
        self.assert_flushed_before(calls, opened[0], acked[0], [
            ("fdatasync", lambda p: p == photo, "the photo's bytes"),
            ("fsync", lambda p: p == str(upload), "the photo's name in the upload folder"),
            ("fsync", lambda p: p.startswith(pending + "/"), "the photo's note"),
            ("fsync", lambda p: p == pending, "the note's name in the notes folder"),
        ])

        # The phone: between the answer before (the capture probe) and the 200.
        uploads = self.home / ".local/share/io.ostrel.desktop/mobile_uploads"
        ok = sent(calls, r"HTTP/1\.1 200")
        self.assertTrue(ok, "the phone's 200")
        answer = ok[-1]
        before = [c for c in sent(calls, r"HTTP/1\.1 ") if c.start < answer.start]
        self.assertTrue(before, "the probe's answer")
        self.assert_flushed_before(calls, before[-1], answer, [
            ("fdatasync", lambda p: p.startswith(str(uploads / ".upload-")), "the phone photo's bytes"),
            ("fsync", lambda p: p.startswith(str(uploads / "pending") + "/"), "the phone photo's note"),
            ("fsync", lambda p: p == str(uploads / "pending"), "the note's name in the notes folder"),
            ("fsync", lambda p: p == str(uploads), "the phone photo's name in its folder"),
        ])


if __name__ == "__main__":
    if os.environ.get("OSTREL_IN_NETNS") != "1":
        os.execvp(sys.argv[2], [sys.argv[2], sys.executable] + sys.argv)
    crash_test.BINARY = sys.argv[1]
    crash_test.NETNS = "/usr/bin/env"  # already inside the namespace
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
