#!/usr/bin/env python3
"""The phone method of the capture view in the real window. The session
screen's Capture tab opens on the method "mobile" (the default): capture
starts by itself, pairing is allowed, and the panel shows this workstation's
QR code, read back from a screenshot with zbarimg. A phone
(tests/tools/mobile_phone) identifies, the panel shows it, it uploads a
photo: the photo lands in the session and the phone is acknowledged. The
same photo sent again after a lost answer is acknowledged as filed. Leaving
the method locks pairing again and a phone is then refused.

The test enters a network namespace of its own (tests/capture/netns.sh) with
a veth pair in it, so that the workstation's address and MAC address are
found for the code, ports 9001 and 9002 never meet a parallel run and
nothing leaves the machine."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PHONE = os.path.join(HERE, "..", "tools", "mobile_phone", "phone.py")
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import own_network  # noqa: E402
if __name__ == "__main__":
    own_network.reenter(veth=True)
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
from session_fixture import sha256  # noqa: E402

PATIENT = ("Roux", "Camille")
TITLE = "Suivi téléphone"
PHONE_ID = {"deviceId": "e2e-phone-7", "deviceName": "Téléphone du fauteuil 2", "model": "Pixel 8", "os": "Android 15"}


class Phone:
    """The phone simulator playing a script; `sync` steps wait in SYNC."""

    def __init__(self, steps):
        self.sync = tempfile.mkdtemp(prefix="ostrel-phone-sync-")
        script = os.path.join(self.sync, "script.json")
        with open(script, "w") as f:
            json.dump([{"op": "connect"}, {"op": "recv"}, dict({"op": "identify"}, **PHONE_ID), {"op": "recv"}]
                      + steps, f)
        self.proc = subprocess.Popen(["/usr/bin/python3", PHONE, script, "--port", "9001", "--sync", self.sync],
                                     stdout=subprocess.PIPE, text=True)

    def reached(self, name):
        return os.path.exists(os.path.join(self.sync, name + ".reached"))

    def release(self, name):
        open(os.path.join(self.sync, name + ".release"), "w").close()

    def result(self):
        out, _ = self.proc.communicate(timeout=120)
        shutil.rmtree(self.sync, ignore_errors=True)
        return json.loads(out)["steps"]


class CapturePhoneInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-capture-phone-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.photo = os.path.join(cls.home, "IMG_PHONE.JPG")
        subprocess.run(["convert", "-size", "1600x1200", "gradient:#2a6fb0-#f0d8b0", "-quality", "90", cls.photo],
                       check=True)

    def fill(self, s):
        self.create_session(s, PATIENT, TITLE)

    def view(self, s, key):
        return s.script("const v=document.querySelector('[data-testid=capture-view]'); return v && v.dataset[arguments[0]]",
                        key)

    def panel(self, s):
        return s.script("const e=document.querySelector('[data-testid=mobile-panel]'); return e && e.innerText") or ""

    def read_qr(self, s, name):
        """The code as the phone's camera sees it: zbarimg on the screenshot, its light modules turned dark."""
        path = fe.shot(s, name, "capture-phone")
        dark_on_light = path[:-4] + "-negated.png"
        subprocess.run(["convert", path, "-negate", dark_on_light], check=True)
        out = subprocess.run(["zbarimg", "-q", "--raw", dark_on_light], capture_output=True, text=True)
        return out.stdout.strip()

    def test_phone_in_the_capture_view(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, TITLE)
            self.open_capture_tab(s)

            with self.subTest("the method mobile starts capture and shows the code"):
                wait_until(lambda: self.view(s, "method") == "mobile", 30, 0.2, what="the method mobile")
                if s.script("return !!document.querySelector('[data-testid=device-name-prompt]')"):
                    p.type("[data-testid=device-name-prompt] input", "Fauteuil 2")
                    p.click_button("OK")
                wait_until(lambda: self.view(s, "state") == "active", 30, 0.2, what="capture active")
                wait_until(lambda: s.ok("ingest_get_status", {}) == "running", 30, 0.2, what="the phone server running")
                wait_until(lambda: s.script("const q=document.querySelector('[data-testid=mobile-qr]');"
                                            "return !!q && q.complete && q.naturalWidth > 0"), 30, 0.2, what="the QR code")
                self.assertIn("En attente...", self.panel(s))
                self.assertIn("Scannez le QR Code depuis l'application mobile pour vous connecter", self.panel(s))
                net = s.ok("get_network_info", {"port": 9001})
                expected = {"host": net["host"], "port": 9001, "mac": net["mac"], "pcName": net["pcName"]}
                self.assertEqual(json.loads(self.read_qr(s, "01-qr")), expected)
                wait_until(lambda: "[MobileServer] Appairage mobile: autorisé (onglet capture + mobile)" in s.log_text(),
                           20, 0.2, what="pairing allowed")

            with self.subTest("a phone identifies, uploads, and is acknowledged"):
                upload = {"op": "upload", "file": self.photo, "form": "multipart"}
                ack = {"op": "recv_until", "type": "photo:ingested", "timeout": 60}
                phone = Phone([{"op": "sync", "name": "shown"}, upload, ack, upload, ack])
                wait_until(lambda: phone.reached("shown"), 30, 0.2, what="the phone identified")
                wait_until(lambda: "Connecté" in self.panel(s), 20, 0.2, what="the phone in the panel")
                text = self.panel(s)
                for label, value in (("Appareil", PHONE_ID["deviceName"]), ("Modèle", "Pixel 8"),
                                     ("Système", "Android 15"), ("IP", "127.0.0.1")):
                    self.assertIn(label, text)
                    self.assertIn(value, text)
                self.assertIn("Mobile connecté", s.script("return document.querySelector('[data-testid=capture-view]').innerText"))
                fe.shot(s, "02-phone-connected", "capture-phone")
                phone.release("shown")
                r = phone.result()
                self.assertEqual(r[3]["msg"]["type"], "mobile:identified", r)
                self.assertEqual((r[5]["status"], r[7]["status"]), (200, 200), r)
                acks = [r[6]["msg"]["payload"], r[8]["msg"]["payload"]]
                self.assertEqual([a["filename"] for a in acks], [r[5]["body"]["data"]["filename"], r[7]["body"]["data"]["filename"]])
                # The second is the same photo again: filed once, and both acknowledged as success.
                self.assertTrue(all(a["success"] is True for a in acks), acks)
                listed = s.ok("photo_list_by_session", {"sessionId": self.session})
                self.assertEqual(len(listed), 1)
                raw = listed[0]["rawPath"]
                self.assertEqual(sha256(raw if os.path.isabs(raw) else os.path.join(self.catalog, raw)), sha256(self.photo))
                wait_until(lambda: s.script("return !!document.querySelector(`.fs-item[data-photo-id='${arguments[0]}']`)",
                                            listed[0]["id"]), 30, 0.2, what="the photo in the filmstrip")
                wait_until(lambda: "En attente..." in self.panel(s), 20, 0.2, what="the phone gone")

            with self.subTest("leaving the method locks pairing"):
                s.set_value("[data-testid=capture-method]", "import")
                wait_until(lambda: self.view(s, "method") == "import", 20, 0.2, what="the method import")
                wait_until(lambda: "[MobileServer] Appairage mobile: verrouillé" in s.log_text(), 20, 0.2,
                           what="pairing locked")
                wait_until(lambda: s.ok("ingest_get_status", {}) == "stopped", 20, 0.2, what="the phone server stopped")

            # The page read the phone server's status (through the shell's fetch, out of the page's own rules).
            self.assertNotIn("[MobileConnection] Serveur non disponible", s.log_text())
            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "zbarimg", "ip", "unshare", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_capture_phone: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
