#!/usr/bin/env python3
""""Received" means on disk: the real program runs under strace while a real
ftplib client stores a photo on port 2121 and a phone posts one to port
9001; the system calls show, in the order the kernel saw them, that the
photo's bytes (fdatasync), the FTP photo's own file (a link in the notes
folder, its folder flushed after it), its note (fsync, of its temporary file
before the rename or of the note after it) and the folders that name them
(fsync, the notes folder after the note's rename) reached the disk before
the "226" or the "200" was sent. A failure shows the trace's lines it looked at.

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
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "tests" / "crash"))
sys.path.insert(0, str(TOP / "tests" / "capture"))
import crash_test  # noqa: E402  (the headless program runner)
from crash_test import Program  # noqa: E402
from syscall_trace import QUOTED, TRACED, excerpt, flushes, read_trace, renamed_file_flushed, sent  # noqa: E402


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
                if crash_test.post_photo(b"", "probe.jpg", 60)[0] != 409:
                    self.phone = crash_test.identified_phone(program, self.home.parent / "phone")
                    return
            except OSError:
                pass
            time.sleep(0.1)
        self.fail("the phone capture session never opened")

    def excerpt(self, first, last, skip=()):
        return excerpt(self.trace, first, last, skip)

    def assert_flushed_before(self, calls, after, answer, expected, skip=()):
        """Every (call name, path test, what) of `expected` returned between the
        start of `after` and the start of `answer`."""
        for name, wanted, what in expected:
            done = [c for c in calls if c.name == name and c.end is not None and wanted(c.path())
                    and after.start < c.end < answer.start]
            if not done:
                self.fail(f"{what}: no {name} returned between lines {after.start} and {answer.start} of the trace:\n"
                          + self.excerpt(after.start - 3, answer.start + 3, skip))

    def assert_note_flushed(self, calls, after, answer, folder, what, skip=(), linked=False):
        """The note renamed (`linked`: linked, never over another) into
        `folder` between `after` and `answer` reached the disk before the
        answer: its bytes flushed (under the temporary name before the
        rename, or under its own name after it), then the folder flushed
        after the rename."""
        renames = [c for c in calls if (c.linked_to() if linked else c.renamed_to()).startswith(folder + "/")
                   and c.end is not None and after.start < c.start and c.end < answer.start]
        where = self.excerpt(after.start - 3, answer.start + 3, skip)
        self.assertTrue(renames, f"{what}: no rename into {folder} before the answer:\n{where}")
        rename = renames[-1]
        self.assertTrue(renamed_file_flushed(calls, rename, after.start, answer.start),
                        f"{what}: its bytes not flushed before the answer:\n{where}")
        self.assertTrue(flushes(calls, folder, rename.end, answer.start),
                        f"{what}: its folder not flushed after the rename:\n{where}")

    def test_photo_and_note_flushed_before_the_answer(self):
        program = Program(self.home)
        program.ok("catalog_create", {"params": {"path": str(self.root), "practitioner_id": None}})
        program.ok("patient_create", {"params": {"id": "p1", "nom": "Dupont", "prenom": "Marie"}})
        program.close()

        # Only the traced calls stop the program (seccomp-bpf): the others,
        # its threads' locks among them, run at full speed on a loaded machine.
        program = Program(self.home, prefix=("strace", "-f", "--seccomp-bpf", "-qq", "-y", "-s", "40", "-e", "trace=" + TRACED,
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
        status, body = crash_test.post_photo(self.phone_photo.read_bytes(), "phone.jpg", 60)
        self.assertEqual(status, 200, body)
        program.ok("ftp_stop_server")
        program.close()

        calls = read_trace(self.trace)
        photo, pending = str(upload / "IMG_0001.JPG"), str(upload / ".pending")
        # FTP: between the 150 and the 226 of the store.
        opened = sent(calls, r'"150 ')
        acked = sent(calls, r'"226 ')
        seen = f"150 at {[c.start for c in opened]}, 226 at {[c.start for c in acked]} in the trace:\n"
        first = opened[0].start if opened else 0
        self.assertTrue(len(opened) == 1 and len(acked) == 1,
                        "one data transfer: " + seen + self.excerpt(first - 5, first + 60, [photo]))
        writeback = [c for c in calls if c.name == "sync_file_range" and c.path() == photo
                     and opened[0].start < c.start < acked[0].start]
        self.assertTrue(writeback, "the photo's write-back starts while it arrives: " + seen
                        + self.excerpt(opened[0].start - 3, acked[0].start + 3, [photo]))
        self.assert_flushed_before(calls, opened[0], acked[0], [
            ("fdatasync", lambda p: p == photo, "the photo's bytes"),
            ("fsync", lambda p: p == str(upload), "the notes folder's name in the upload folder"),
        ], [photo])
        self.assert_note_flushed(calls, opened[0], acked[0], pending, "the photo's note", [photo])
        # Its own file, which no later store of the same name replaces: linked
        # into a folder of its own in the notes folder, that folder flushed.
        where = self.excerpt(opened[0].start - 3, acked[0].start + 3, [photo])
        links = [c for c in calls if c.name in ("link", "linkat") and c.end is not None
                 and opened[0].start < c.start and c.end < acked[0].start
                 and QUOTED.findall(c.args)[-1].startswith(pending + "/")]
        self.assertTrue(links, "the photo's own file linked before the 226:\n" + where)
        own = QUOTED.findall(links[-1].args)[-1]
        self.assertEqual(os.path.basename(own), "IMG_0001.JPG", where)
        self.assertTrue([c for c in calls if c.name == "fsync" and c.path() == os.path.dirname(own)
                         and c.end is not None and links[-1].end < c.start and c.end < acked[0].start],
                        "the folder of the photo's own file flushed after the link:\n" + where)

        # The phone: between the answer before (the capture probe) and the 200.
        uploads = self.home / ".local/share/io.ostrel.desktop/mobile_uploads"
        ok = sent(calls, r"HTTP/1\.1 200")
        self.assertTrue(ok, "the phone's 200")
        answer = ok[-1]
        before = [c for c in sent(calls, r"HTTP/1\.1 ") if c.start < answer.start]
        self.assertTrue(before, "the probe's answer")
        self.assert_flushed_before(calls, before[-1], answer, [
            ("fdatasync", lambda p: p.startswith(str(uploads / ".upload-")), "the phone photo's bytes"),
            ("fsync", lambda p: p == str(uploads), "the phone photo's name in its folder"),
        ])
        # The note claims the photo's stored name before the photo takes it.
        self.assert_note_flushed(calls, before[-1], answer, str(uploads / "pending"), "the phone photo's note",
                                 linked=True)


if __name__ == "__main__":
    crash_test.main_in_own_network(hang_after=240)
