#!/usr/bin/env python3
"""A composite board sent to a receiving device from the board editor, in the
real window.

Two photos of one patient are gathered in the library's composition band
and placed on a 1 x 2 board. The board's device menu ("Envoyer au
téléphone") has no device yet: its "Associer un appareil" opens the pairing
dialog, whose QR code the simulated tablet (tests/tools/mobile_viewer)
reads from a screenshot; the tablet says hello and opens its inbox socket.
A format is chosen in the menu and the board is sent to the tablet: the
tablet is told of one file, fetches it from port 9001 and acknowledges it.
The file is a JPEG of the chosen format's size, holding both photos; the
board is filed in the patient's "Planches patient" session with its source
photos, the filed original being the very bytes the tablet received, and
the temporary folder is left empty.

The test enters a network namespace of its own (tests/capture/netns.sh)
with a veth pair in it: port 9001 never meets a parallel run, the QR code
carries the namespace's address, and nothing leaves the machine."""
import base64
import glob
import hashlib
import json
import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import own_network  # noqa: E402
if __name__ == "__main__":
    # The simulated tablet speaks through python3-websockets, a Debian package
    # of the system interpreter.
    own_network.reenter(veth=True, python="/usr/bin/python3")
sys.path.insert(0, os.path.join(HERE, "..", "tools", "mobile_viewer"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
from viewer_client import Tablet  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import session_fixture as sf  # noqa: E402
import pointer  # noqa: E402
import test_documents as docs  # noqa: E402

DEVICE = "iPad du cabinet"
HELLO = {"v": 1, "deviceId": "IPAD-BOARD", "deviceName": DEVICE, "model": "iPad13,1", "os": "iPadOS 17",
         "appVersion": "2.1", "features": ["inbox"]}
SENT = f"Planche envoyée à {DEVICE} et rangée dans « Planches patient »"


def shot(s, name):
    return fe.shot(s, name, "board-device")


class BoardToDevice(sf.RedAndBlueOnABoard, unittest.TestCase):
    HOME_PREFIX = "ostrel-board-device-"

    def read_qr(self, s, tab):
        """The tablet scans the pairing code on a screenshot of the window, once the dialog is drawn
        (a frame taken while the dialog still fades in may not be readable yet)."""
        found = {}

        def scanned():
            shot(s, "00-pairing-qr")  # two frames committed first
            path = s.screenshot(os.path.join(self.home, "pairing.png"))
            found.update(tab.call(op="scan", image=path))
            return bool(found.get("qr"))
        wait_until(scanned, 30, 0.5, what="the pairing code read from the window")
        return found["qr"]

    def next_message(self, tab, name, kind):
        for _ in range(100):
            m = tab.recv(name, 60)
            if "kind" in m:
                raise AssertionError(f"no {kind} on {name}: {m}")
            if m.get("type") == kind:
                return m
        raise AssertionError(f"no {kind} on {name}")

    def test_board_sent_to_a_device(self):
        tab = Tablet()
        try:
            with Session(fe.BINARY, home=self.home) as s:
                p = fe.Page(s)
                fd.sign_in_new_catalog(p, self.catalog, lambda: self.fill(s))
                red, blue = self.ids["IMG_RED.jpg"], self.ids["IMG_BLUE.jpg"]
                p.click_button("Ouvrir la bibliothèque")
                wait_until(lambda: s.script("return document.querySelectorAll('.lib-tile .fs-item[data-photo-id]').length")
                           >= 2, 40, 0.2, what="the library's tiles")
                self.band_add(s, red)
                self.band_add(s, blue)
                docs.click_button(s, "Planche", "[data-testid=case-band]")
                wait_until(lambda: s.script("return document.querySelector('[data-testid=export-page]')?.dataset.mode")
                           == "planche", 30, 0.1, what="the export screen in board mode")
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=board-view]')"), 20, 0.1,
                           what="the board editor")
                docs.click_button(s, "Placer automatiquement", "[data-testid=board-view]")
                wait_until(lambda: s.script("return [...document.querySelectorAll('.board-cell')]"
                                            ".map(c => c.dataset.photoId)") == [red, blue], 10, 0.1,
                           what="both cells filled in order")
                wait_until(lambda: s.script("return [...document.querySelectorAll('.board-cell img')]"
                                            ".every(i => i.style.opacity === '1' && i.complete)"), 40, 0.2,
                           what="the cells' developed previews")

                with self.subTest("a device paired from the board's device menu"):
                    docs.click_button(s, "Envoyer au téléphone", "[data-testid=board-view]")
                    p.wait_text("Aucun appareil associé.")
                    docs.click_button(s, "Associer un appareil", "[data-testid=export-device-menu]")
                    wait_until(lambda: s.script("const q = document.querySelector('img.dv-qr');"
                                                "return !!q && q.complete && q.naturalWidth > 0"), 30, 0.2,
                               what="the QR code")
                    self.assertIn("Associer un appareil", s.script(
                        "return document.querySelector('[data-testid=pairing-dialog] h2').textContent"))
                    qr = self.read_qr(s, tab)
                    self.assertEqual(qr["p"], 9001)
                    token = qr["t"]
                    self.assertTrue(tab.call(op="connect", name="v", token=token,
                                             hello=dict(HELLO, role="viewer"))["connected"])
                    self.assertEqual(tab.recv("v")["type"], "welcome")
                    p.wait_text("Appareil appairé.")
                    self.assertTrue(tab.call(op="connect", name="in", token=token, via="query",
                                             hello=dict(HELLO, role="inbox"))["connected"])
                    self.assertEqual(tab.recv("in")["type"], "welcome")
                    docs.click_button(s, "Fermer", "[data-testid=pairing-dialog]")
                    wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=pairing-dialog]')"),
                               10, 0.1, what="the pairing dialog closed")

                with self.subTest("the board sent at the menu's format, fetched by the tablet, filed"):
                    preset = next(x for x in s.ok("output_preset_list") if x["group"] == "instagram")
                    docs.click_button(s, "Envoyer au téléphone", "[data-testid=board-view]")
                    wait_until(lambda: s.script("return [...document.querySelectorAll("
                                                "'[data-testid=export-device-menu] select[aria-label=Taille] option')]"
                                                ".some(o => o.value === arguments[0])", preset["id"]), 20, 0.1,
                               what="the menu's formats")
                    s.set_value("[data-testid=export-device-menu] select[aria-label=Taille]", preset["id"])
                    shot(s, "01-device-menu")
                    docs.click_button(s, DEVICE, "[data-testid=export-device-menu]")

                    announced = self.next_message(tab, "in", "outbox")["payload"]
                    self.assertEqual(len(announced["files"]), 1, announced)
                    f = announced["files"][0]
                    got = tab.call(op="get", path=f"/remote/outbox/{announced['batchId']}/{f['id']}",
                                   headers={"x-ostrel-token": token})
                    self.assertEqual(got["status"], 200)
                    body = base64.b64decode(got["body_b64"])
                    self.assertEqual((len(body), hashlib.sha256(body).hexdigest()), (f["size"], f["sha256"]))
                    tab.call(op="send", name="in", text=json.dumps(
                        {"type": "outbox:saved", "payload": {"batchId": announced["batchId"], "fileId": f["id"]}}))
                    received = os.path.join(self.home, "received.jpg")
                    with open(received, "wb") as out:
                        out.write(body)
                    # A JPEG of the device format, both photos in their halves.
                    w, h = docs.size_of(received)
                    self.assertEqual((w, h), (preset["width"], preset["height"]))
                    left, right = docs.pixel(received, w // 4, h // 2), docs.pixel(received, 3 * w // 4, h // 2)
                    self.assertTrue(left[0] > 150 and left[1] < 80 and left[2] < 80, left)
                    self.assertTrue(right[2] > 150 and right[0] < 80 and right[1] < 80, right)

                    p.wait_text(SENT, 90)
                    wait_until(lambda: s.script("return document.querySelector('[data-testid=export-send-state]')"
                                                "?.dataset.state") == "done", 30, 0.2, what="the send done")
                    shot(s, "02-board-sent")
                    with self.db() as db:
                        rows = db.execute("SELECT p.raw_path, p.composition_sources FROM photos p JOIN sessions s"
                                          " ON s.id = p.session_id WHERE s.patient_id = ? AND s.title = 'Planches patient'"
                                          " AND s.deleted_at IS NULL", (self.patient,)).fetchall()
                    self.assertEqual(len(rows), 1, rows)
                    self.assertEqual(json.loads(rows[0][1]), [red, blue])
                    raw = rows[0][0] if os.path.isabs(rows[0][0]) else os.path.join(self.catalog, rows[0][0])
                    with open(raw, "rb") as filed:
                        self.assertEqual(hashlib.sha256(filed.read()).hexdigest(), f["sha256"])
                    wait_until(lambda: any(e["payload"]["batchId"] == announced["batchId"] and e["payload"]["state"] == "done"
                                           for e in s.events("remote:outbox")), 20, 0.2, what="the batch delivered")
                    self.assertEqual(glob.glob(os.path.join(self.home, "**", "planches-temp", "*"), recursive=True), [])
                with self.subTest("the band's photos sent while the device's app is closed: waiting, then saved"):
                    tab.call(op="close", name="in")
                    docs.click_button(s, "Retour", ".exp-toolbar")
                    wait_until(lambda: s.script("return !!document.querySelector('[data-testid=case-band]')"), 30, 0.1,
                               what="back on the library with its band")
                    pointer.click(s, "[data-testid=band-device-send] button", "Envoyer au téléphone")
                    pointer.click(s, "[data-testid=export-device-menu] li button", DEVICE)
                    p.wait_text(f"En attente : ouvrez Ostrel sur {DEVICE}", 90)
                    shot(s, "03-band-waiting")
                    self.assertTrue(s.script("return [...document.querySelectorAll('[data-testid=band-device-send] button')]"
                                             ".some(b => b.textContent.trim() === \"Annuler l'envoi\")"))
                    # The app opens: the batch is announced to its inbox, fetched and acknowledged.
                    self.assertTrue(tab.call(op="connect", name="in", token=token, via="query",
                                             hello=dict(HELLO, role="inbox"))["connected"])
                    self.assertEqual(tab.recv("in")["type"], "welcome")
                    batch = self.next_message(tab, "in", "outbox")["payload"]
                    self.assertEqual(len(batch["files"]), 2, batch)
                    for f in batch["files"]:
                        got = tab.call(op="get", path=f"/remote/outbox/{batch['batchId']}/{f['id']}",
                                       headers={"x-ostrel-token": token})
                        self.assertEqual(got["status"], 200)
                        tab.call(op="send", name="in", text=json.dumps(
                            {"type": "outbox:saved", "payload": {"batchId": batch["batchId"], "fileId": f["id"]}}))
                    p.wait_text(f"2 photos enregistrées sur {DEVICE}", 60)
                    shot(s, "04-band-saved")
                tab.call(op="close", name="in")
                tab.call(op="close", name="v")
        finally:
            tab.close()


if __name__ == "__main__":
    missing = [t for t in ("convert", "identify", "zbarimg", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_board_device: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
