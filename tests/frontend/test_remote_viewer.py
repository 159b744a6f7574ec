#!/usr/bin/env python3
"""Paired tablets in the real window: a tablet (tests/tools/mobile_viewer/
viewer.py) is paired with the QR text of `remote_pairing_create`, follows
what `remote_publish` sends, receives a batch of picked files through its
inbox connection (`remote_send_files`: two files of one name both arrive,
hashes checked, each acknowledged) and is renamed, counted, listed and
forgotten; a batch is cancelled; the window captures itself
(`webrtc_capture_frame`) and the local signalling commands answer.

The harness moves the test into a network namespace of its own
(tests/capture/netns.sh through tests/e2e/ostrel_e2e.py, a default route
over loopback), where a veth pair is added so that the workstation's address
and MAC address are found for the QR code; port 9001 never meets a parallel
run and nothing leaves the machine."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))

sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "mobile_viewer"))
from ostrel_e2e import Session, wait_until  # noqa: E402
from viewer_client import Tablet  # noqa: E402

BINARY = None
ARTIFACTS = None


def hello(role):
    return {"v": 1, "deviceId": "IPAD-E2E", "deviceName": "iPad du cabinet", "model": "iPad13,1",
            "os": "iPadOS 17", "appVersion": "2.1", "role": role, "features": ["inbox"]}


class RemoteViewerInTheWindow(unittest.TestCase):
    def setUp(self):
        self.files = tempfile.mkdtemp(prefix="ostrel-remote-files-")
        for sub, colour in (("jour1", "red"), ("jour2", "blue")):
            os.makedirs(os.path.join(self.files, sub))
            subprocess.run(["convert", "-size", "300x200", f"gradient:{colour}-white", "-quality", "90",
                            os.path.join(self.files, sub, "photo.jpg")], check=True)

    def tearDown(self):
        shutil.rmtree(self.files, ignore_errors=True)

    def test_a_paired_tablet_follows_and_receives(self):
        tab = Tablet()
        try:
            with Session(BINARY) as s:
                wait_until(lambda: "[MobileServer] Serveur HTTP+WebSocket démarré" in s.log_text(), 30,
                           what="the port-9001 server")
                pairing = s.ok("remote_pairing_create")
                self.assertEqual(list(pairing.keys()), ["qr", "deviceId", "expiresAt"])
                qr = json.loads(pairing["qr"])
                self.assertEqual(qr["h"], "192.0.2.10")
                self.assertEqual(qr["p"], 9001)
                self.assertEqual(qr["ostrel"], "remote")
                self.assertEqual(len(qr["t"]), 32)
                token, device = qr["t"], pairing["deviceId"]
                self.assertEqual(s.ok("remote_devices_list")[0]["status"], "pending")

                # The tablet connects with the QR code's token, as viewer and as inbox.
                self.assertTrue(tab.call(op="connect", name="v", token=token, hello=hello("viewer"))["connected"])
                welcome = tab.recv("v")
                self.assertEqual(welcome["type"], "welcome")
                self.assertEqual(tab.recv("v"), {"payload": {"mode": "idle"}, "type": "state"})
                self.assertTrue(tab.call(op="connect", name="in", token=token, via="query",
                                         hello=hello("inbox"))["connected"])
                self.assertEqual(tab.recv("in")["type"], "welcome")
                info = s.ok("remote_devices_list")[0]
                self.assertEqual((info["status"], info["connected"], info["viewing"], info["canReceive"]),
                                 ("active", True, True, True))
                self.assertEqual(s.ok("remote_connected_count"), 1)

                # It follows a publication; its commands reach the page.
                s.ok("remote_publish", {"message": {"type": "state", "payload": {
                    "mode": "single", "photo": {"id": "p1", "name": "Face"}}}})
                self.assertEqual(tab.recv("v")["payload"]["photo"]["id"], "p1")
                tab.call(op="send", name="v", text=json.dumps({"type": "select", "photoId": "p1"}))
                cmd = s.wait_events("remote:command", 1)[0]["payload"]
                self.assertEqual(cmd["connId"], welcome["payload"]["connId"])
                self.assertEqual(cmd["msg"]["photoId"], "p1")
                self.assertEqual(s.call("remote_publish", {"message": 42}), {"err": "Message sans type"})

                s.ok("remote_device_rename", {"id": device, "label": "  Salle 2  "})
                self.assertEqual(s.ok("remote_devices_list")[0]["label"], "Salle 2")
                self.assertEqual(s.call("remote_device_rename", {"id": "nobody", "label": "x"}),
                                 {"err": "Appareil inconnu"})

                # A batch of two picked files of one name: both arrive whole.
                batch = str(uuid.uuid4())
                paths = [os.path.join(self.files, "jour1", "photo.jpg"), os.path.join(self.files, "jour2", "photo.jpg")]
                s.ok("remote_send_files", {"deviceId": device, "batchId": batch, "paths": paths})
                got = tab.call(op="inbox", name="in", token=token, timeout=3)
                self.assertEqual(len(got["batches"]), 1, got)
                files = got["batches"][0]["files"]
                self.assertEqual([f["name"] for f in files], ["photo.jpg", "photo (1).jpg"])
                self.assertTrue(all(f["ok"] for f in files), files)
                wait_until(lambda: any(e["payload"]["state"] == "done" and e["payload"]["batchId"] == batch
                                       for e in s.events("remote:outbox")), 20, what="the batch delivered")
                done = [e["payload"] for e in s.events("remote:outbox") if e["payload"]["state"] == "done"][0]
                self.assertEqual((done["saved"], done["total"], done["deviceName"]), (2, 2, "Salle 2"))
                self.assertEqual(s.call("remote_send_files", {"deviceId": device, "batchId": "pas-un-lot",
                                                              "paths": paths}), {"err": "Identifiant de lot invalide"})

                # A batch cancelled: the tablet is told.
                other = str(uuid.uuid4())
                s.ok("remote_send_files", {"deviceId": device, "batchId": other, "paths": paths[:1]})
                self.assertEqual(tab.recv("in")["type"], "outbox")
                self.assertIsNone(s.ok("remote_outbox_cancel", {"batchId": other}))
                self.assertEqual(tab.recv("in"), {"payload": {"batchId": other}, "type": "outbox:cancel"})

                # The window captures itself.
                body = bytes(s.ok("webrtc_capture_frame"))
                width = int.from_bytes(body[0:4], "little")
                height = int.from_bytes(body[4:8], "little")
                self.assertEqual(body[8:10], b"\xff\xd8")
                jpeg = os.path.join(self.files, "frame.jpg")
                with open(jpeg, "wb") as f:
                    f.write(body[8:])
                size = subprocess.run(["identify", "-format", "%w %h", jpeg], capture_output=True, text=True,
                                      check=True).stdout.split()
                self.assertEqual([int(v) for v in size], [width, height])
                self.assertGreater(width * height, 100 * 100)
                if ARTIFACTS:
                    os.makedirs(ARTIFACTS, exist_ok=True)
                    shutil.copy(jpeg, os.path.join(ARTIFACTS, "remote-viewer-frame.jpg"))
                err = s.call("webrtc_start_signaling")["err"]
                self.assertTrue(err.startswith("Le signaling local est désactivé. Utilisez le serveur central ("))
                self.assertIsNone(s.ok("webrtc_stop_signaling"))
                self.assertEqual(s.ok("webrtc_get_signaling_status"), {"isRunning": False})

                # Forgotten: both connections close, the token no longer opens anything.
                s.ok("remote_device_forget", {"id": device})
                for name in ("v", "in"):
                    m = tab.recv(name)
                    while "kind" not in m:
                        m = tab.recv(name)
                    self.assertEqual(m["kind"], "closed", name)
                self.assertEqual(s.ok("remote_devices_list"), [])
                self.assertEqual(s.ok("remote_connected_count"), 0)
                self.assertEqual(tab.call(op="connect", name="x", token=token, hello=hello("viewer"))["refused"], 401)
        finally:
            tab.close()


def main():
    global BINARY, ARTIFACTS
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts")
    args, rest = parser.parse_known_args()
    BINARY, ARTIFACTS = os.path.abspath(args.binary), args.artifacts
    if os.environ.get("OSTREL_IN_NETNS") == "1":  # the namespace is ours: a link with a MAC address
        subprocess.run(["ip", "link", "add", "ostrel0", "type", "veth", "peer", "name", "ostrel1"], check=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
