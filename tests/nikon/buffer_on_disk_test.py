#!/usr/bin/env python3
"""A photo of the camera's buffer is on the disk before the camera is told
it was kept: the real program runs under strace while the PTP/IP camera
simulator hands it a photo taken before the connection, and the system
calls show, in the order the kernel saw them, that the photo's ".part" file
was flushed after its last write and before its rename to its own name,
that the buffer's index.json was flushed, and that the buffer folder was
flushed after both renames, all before the request that carries the OK for
that photo went out on the PTP/IP socket.

The OK is the camera's own: its log names the AdvancedTransfer request that
acknowledged the photo (the first after the download's last
GetPartialObject), and the trace's write or send of exactly that request's
bytes (its transaction number among them) is the one looked for. A kill
cannot tell this apart (the page cache outlives the process), a power cut
can: without the flushes the camera deletes from its queue a photo that a
power cut can still take.

usage: buffer_on_disk_test.py PATH_TO_OSTREL   (run inside tests/nikon/netns.sh)
"""
import faulthandler
import os
import shutil
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "capture"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "ptpip_camera"))
from sim_client import CameraProcess  # noqa: E402
from syscall_trace import TRACED, excerpt, flushes, read_trace, renamed_file_flushed  # noqa: E402
from test_nikon_headless import Headless  # noqa: E402

BINARY = None
ADVANCED_TRANSFER, GET_PARTIAL_OBJECT, OK = 0x9010, 0x101B, 0x2001
HANDLE = 7


def operation_request(request):
    """The bytes of an OperationRequest packet, as the camera's log has it."""
    params = request["params"]
    return (struct.pack("<IIIHI", 18 + 4 * len(params), 6, request["phase"], request["op"], request["txn"])
            + b"".join(struct.pack("<I", p) for p in params))


class BufferOnDisk(unittest.TestCase):
    def setUp(self):
        self.home = os.path.realpath(tempfile.mkdtemp(prefix="ostrel-nikon-ondisk-"))
        self.trace = os.path.join(self.home, "trace.txt")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_buffered_photo_flushed_before_its_ok(self):
        # Only the traced calls stop the program (seccomp-bpf).
        app = Headless(BINARY, self.home, prefix=("strace", "-f", "--seccomp-bpf", "-qq", "-y", "-s", "40",
                                                  "-e", "trace=" + TRACED, "-o", self.trace))
        exited = False
        try:
            app.ok("catalog_create", {"params": {"path": os.path.join(self.home, "Catalogue")}})
            patient = app.ok("patient_create", {"params": {"nom": "Martin", "prenom": "Léa"}})
            session = app.ok("session_create", {"params": {"patientId": patient, "title": "Bilan"}})
            # Four GetPartialObject pieces of at most 1 MiB.
            objects = [{"handle": HANDLE, "name": "DCIM/100NIKON/DSC_0007.JPG", "size": 3 * 1048576 + 4321}]
            with CameraProcess({"objects": objects, "pin": [3, 1, 4, 1, 5, 9]}) as cam:
                app.ok("nikon_start_pairing", {"addr": cam.addr, "sessionId": session, "patientId": patient})
                app.ok("nikon_confirm_pairing")
                app.wait_event("nikon-buffer-idle", timeout=120)
                items = app.ok("nikon_buffer_list")
                self.assertEqual([i["filename"] for i in items], ["DSC_0007.JPG"])
                log = cam.call({"op": "log"})
                self.assertEqual(app.close(), 0)
                exited = True
        finally:
            if not exited:
                app.proc.kill()

        # The camera's view: the request after the download's last piece
        # carried the OK of the photo.
        self.assertEqual(log["acks"], [{"handle": HANDLE, "ack": OK}])
        requests = log["requests"]
        pieces = [i for i, r in enumerate(requests) if r["op"] == GET_PARTIAL_OBJECT and r["params"][0] == HANDLE]
        self.assertTrue(pieces, requests)
        ack = next((r for r in requests[pieces[-1]:] if r["op"] == ADVANCED_TRANSFER), None)
        self.assertIsNotNone(ack, requests)
        self.assertEqual(ack["params"], [OK], requests)

        calls = read_trace(self.trace)

        def on_socket(request):
            wanted = operation_request(request)
            return [c for c in calls if c.path().startswith("socket:") and c.data() == wanted]

        last_piece, answer = on_socket(requests[pieces[-1]]), on_socket(ack)
        self.assertEqual((len(last_piece), len(answer)), (1, 1),
                         "the download's last request and the OK, each sent once on the camera's socket")
        last_piece, answer = last_piece[0], answer[0]
        self.assertLess(last_piece.start, answer.start)

        final = items[0]["filePath"]
        folder, part = os.path.dirname(final), final + ".part"
        index = os.path.join(folder, "index.json")
        where = excerpt(self.trace, last_piece.start - 3, answer.start + 3, [part])

        writes = [c for c in calls if c.name == "write" and c.path() == part and c.end is not None]
        self.assertTrue(writes, "the photo written to its .part file:\n" + where)
        renamed = [c for c in calls if c.renamed_from() == part and c.renamed_to() == final and c.end is not None
                   and writes[-1].end < c.start and c.end < answer.start]
        self.assertEqual(len(renamed), 1, "the photo renamed to its own name before the OK:\n" + where)
        photo = renamed[0]
        self.assertTrue(flushes(calls, part, writes[-1].end, photo.start),
                        "the photo's bytes not flushed between its last write and its rename:\n" + where)

        indexed = [c for c in calls if c.renamed_to() == index and c.end is not None
                   and photo.end < c.start and c.end < answer.start]
        self.assertTrue(indexed, "the buffer's index written (renamed into place) before the OK:\n" + where)
        entry = indexed[-1]
        self.assertTrue(renamed_file_flushed(calls, entry, photo.end, answer.start),
                        "the buffer's index not flushed before the OK:\n" + where)
        self.assertTrue(flushes(calls, folder, entry.end, answer.start),
                        "the buffer folder not flushed after the photo's and the index's renames, before the OK:\n"
                        + where)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    BINARY = os.path.abspath(sys.argv.pop(1))
    faulthandler.dump_traceback_later(240, exit=True)  # says where a hang is, before ctest's time-out
    unittest.main(verbosity=2)
