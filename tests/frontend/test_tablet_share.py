#!/usr/bin/env python3
"""Tablets and screen sharing in the real window.

A tablet (tests/tools/mobile_viewer/viewer.py) is paired from the session
screen's share menu: its QR code is read back from a screenshot with
zbarimg, the tablet says hello with that token, the dialog turns to
"Appareil appairé.", the tablet follows the mirror (state, gallery, the
photo it selects becoming the window's current photo), draws on the photo
(its stroke in the window's drawing layer and credited to it, an edit based
on an outdated revision answered with the strokes, its undo and its save
kept on the photo), moves the window's viewer without the view coming back
to it, gets the photo's layout with its proxy size, receives a batch whole
through its inbox, and loses a batch cancelled before it fetched it.

Then the top bar's "Partager mon écran" panel: a code typed with blanks,
a dash and lower case is kept as its 8 letters and digits; a wrong code is
answered by the signalling stand-in (tests/tools/central_mock) and the panel
shows its message; a share created by a scripted peer on the stand-in's
origin is joined, the peer accepts, the viewer window opens and closes when
the peer ends the share. The window shares its own screen: the peer asks to
join, the window accepts, and the peer receives the window's offer, video
first with VP8.

The test enters a network namespace of its own (tests/capture/netns.sh) with
a veth pair in it, so that the workstation's address and MAC address are
found for the QR code, port 9001 never meets a parallel run and nothing
leaves the machine."""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.request
import uuid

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
from viewer_actions import Viewer  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402

PATIENT = ("Roux", "Camille")
TITLE = "Suivi tablette"
NO_WEBRTC = ("Ce poste ne peut pas établir la connexion directe du partage d'écran "
             "(WebRTC indisponible dans l'application).")
SAVED = "Dessins gardés sur la photo"
GREEN = "#22c55e"
HELLO = {"v": 1, "deviceId": "IPAD-E2E", "deviceName": "iPad du cabinet", "model": "iPad13,1", "os": "iPadOS 17",
         "appVersion": "2.1", "features": ["inbox"]}


class Inbox:
    """The messages of one tablet socket, looked for in any order: those
    passed over while waiting for another stay for a later look."""

    def __init__(self, tab, name):
        self.tab, self.name, self.kept = tab, name, []

    def next(self, pred, what, timeout=30):
        for i, m in enumerate(self.kept):
            if pred(m):
                return self.kept.pop(i)
        seen = []
        for _ in range(400):
            m = self.tab.recv(self.name, timeout)
            if "kind" in m:
                raise AssertionError(f"no {what} on {self.name}: {m}; seen {seen}")
            if pred(m):
                return m
            self.kept.append(m)
            seen.append(m.get("type"))
        raise AssertionError(f"no {what} on {self.name}; seen {seen}")

    def drop(self):
        self.kept = []

    def forget(self, type_):
        """Drops the kept messages of a type: all came before the message just taken."""
        self.kept = [m for m in self.kept if m.get("type") != type_]


class SignallingPeer:
    """A workstation on the stand-in's signalling socket, scripted by the
    test: its own event loop on a thread, one socket, messages queued."""

    def __init__(self, mock):
        self.mock = mock
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.ws = None

    def _run(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def connect(self, email=fe.EMAIL, password=fe.PASSWORD):
        req = urllib.request.Request(self.mock.url + "/auth/login", method="POST",
                                     data=json.dumps({"email": email, "password": password}).encode(),
                                     headers={"Content-Type": "application/json"})
        token = json.loads(urllib.request.urlopen(req, timeout=10).read())["token"]
        import websockets

        async def open_():
            self.ws = await websockets.connect(self.mock.url.replace("http", "ws"), max_size=None)
        self._run(open_())
        self.send("auth", {"token": token})
        assert self.recv()["type"] == "auth:ok"

    def send(self, type_, payload=None):
        msg = {"type": type_}
        if payload is not None:
            msg["payload"] = payload
        self._run(self.ws.send(json.dumps(msg)))

    def recv(self, timeout=30):
        async def one():
            return json.loads(await asyncio.wait_for(self.ws.recv(), timeout))
        return self._run(one(), timeout + 5)

    def until(self, type_, timeout=30):
        seen = []
        while True:
            m = self.recv(timeout)
            if m["type"] == type_:
                return m
            seen.append(m["type"])
            if len(seen) > 100:
                raise AssertionError(f"no {type_}; seen {seen}")

    def close(self):
        if self.ws is not None:
            try:
                self._run(self.ws.close(), 10)
            except Exception:  # already gone
                pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


class TabletAndShareInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-tablet-share-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = []
        for name, colour in (("FACE.JPG", "#2a6fb0-#f0d8b0"), ("PROFIL.JPG", "#b02a6f-#d8f0b0")):
            path = os.path.join(cls.home, name)
            subprocess.run(["convert", "-size", "1200x900", f"gradient:{colour}", "-quality", "90", path], check=True)
            cls.files.append(path)

    def fill(self, s):
        self.ids = self.create_session_with_photos(s, PATIENT, TITLE, self.files)

    def read_qr(self, s, tab, name):
        """The tablet scans the pairing code on a screenshot of the window."""
        fe.shot(s, name, "tablet")
        # Scanned from a screenshot of this run's own (the artifacts folder is shared between runs).
        path = s.screenshot(os.path.join(self.home, name + ".png"))
        code = tab.call(op="scan", image=path)
        if not code["qr"]:
            raise AssertionError(f"no pairing code in {path}: {code['read']}")
        return code["qr"]

    def text_of(self, s, css):
        return s.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : null", css)

    def test_tablet_then_share(self):
        tab = Tablet()
        try:
            with Session(fe.BINARY, home=self.home) as s:
                p = fe.Page(s)
                se.sign_in_and_fill(s, p, self.catalog, self.fill)
                self.open_patient_session(s, p, TITLE)
                screen = se.Screen(s)
                wait_until(lambda: screen.current() in self.ids.values(), 30, 0.2, what="a current photo")
                first = screen.current()
                other = next(i for i in self.ids.values() if i != first)
                self.pair_and_follow(s, p, screen, tab, first, other)
                self.share_panel(s, p)
        finally:
            tab.close()

    # ---- the tablet ----

    def pair_and_follow(self, s, p, screen, tab, first, other):
        with self.subTest("the share menu opens the pairing dialog with a QR code"):
            s.script("document.querySelector('.se-share').click()")
            wait_until(lambda: s.script("return !!document.querySelector('.dv-menu-entry')"), 10, 0.1,
                       what="the tablet entry")
            self.assertIn("Photo affichée, galerie de la séance et dessin", self.text_of(s, ".dv-menu-entry"))
            s.script("document.querySelector('.dv-menu-entry').click()")
            wait_until(lambda: s.script("const q = document.querySelector('img.dv-qr');"
                                        "return !!q && q.complete && q.naturalWidth > 0"), 30, 0.2, what="the QR code")
            dialog = self.text_of(s, "[data-testid=pairing-dialog]")
            self.assertIn("Afficher sur une tablette", dialog)
            self.assertIn("Valable 10 minutes, pour un seul appareil.", dialog)
            self.assertIn("Aucun appareil pour l'instant.", dialog)
            self.assertEqual(s.script("return document.querySelector('img.dv-qr').width"), 208)
            qr = self.read_qr(s, tab, "01-pairing-qr")
            self.assertEqual((qr["h"], qr["p"]), ("192.0.2.10", 9001))

        with self.subTest("the tablet pairs with the scanned token and follows the session"):
            self.assertTrue(tab.call(op="connect", name="v", token=qr["t"],
                                     hello=dict(HELLO, role="viewer"))["connected"])
            welcome = tab.recv("v")
            self.assertEqual(welcome["type"], "welcome")
            conn = welcome["payload"]["connId"]
            p.wait_text("Appareil appairé.")
            self.assertIn("iPad du cabinet", self.text_of(s, "[data-testid=pairing-dialog]"))
            self.assertIn("Connecté", self.text_of(s, "[data-testid=pairing-dialog]"))
            state = tab.until("v", lambda m: m["type"] == "state" and (m["payload"].get("photo") or {}).get("id") == first,
                              what="the state of the open photo")
            self.assertEqual(state["payload"]["mode"], "single")
            self.assertEqual(state["payload"]["session"]["title"], TITLE)
            for part in PATIENT:
                self.assertIn(part.lower(), state["payload"]["session"]["patientName"].lower())
            self.assertEqual(state["payload"]["photo"]["count"], 2)
            fe.shot(s, "02-paired", "tablet")
            s.script("[...document.querySelectorAll('[data-testid=pairing-dialog] button')]"
                     ".find(b => b.textContent.trim() === 'Fermer').click()")
            wait_until(lambda: s.script("return document.querySelector('.dv-share-dot')?.title"), 20, 0.2,
                       what="the tablet dot")
            self.assertEqual(s.script("return document.querySelector('.dv-share-dot').title"),
                             "Tablette connectée (1)")

        with self.subTest("a photo chosen on the tablet opens in the window"):
            seq = state["payload"]["photo"]["seq"]
            tab.call(op="send", name="v", text=json.dumps({"type": "select", "payload": {"photoId": other}}))
            screen.wait_current(other, 20)
            moved = tab.until("v", lambda m: m["type"] == "state" and (m["payload"].get("photo") or {}).get("id") == other,
                              what="the state of the chosen photo")
            self.assertGreater(moved["payload"]["photo"]["seq"], seq)
            tab.call(op="send", name="v", text=json.dumps({"type": "step", "payload": {"dir": -1}}))
            screen.wait_current(first, 20)
            # A command naming a photo of another session changes nothing.
            tab.call(op="send", name="v", text=json.dumps({"type": "select", "payload": {"photoId": "ailleurs"}}))

        self.draw_from_tablet(s, screen, tab, first, conn, qr["t"])

        with self.subTest("a batch arrives whole, a cancelled one is lost"):
            token = qr["t"]
            self.assertTrue(tab.call(op="connect", name="in", token=token, via="query",
                                     hello=dict(HELLO, role="inbox"))["connected"])
            self.assertEqual(tab.recv("in")["type"], "welcome")
            device = next(d for d in s.ok("remote_devices_list") if d["status"] == "active")
            batch = str(uuid.uuid4())
            s.ok("remote_send_files", {"deviceId": device["id"], "batchId": batch, "paths": self.files})
            got = tab.call(op="inbox", name="in", token=token, timeout=3)
            self.assertEqual(len(got["batches"]), 1, got)
            self.assertEqual([f["name"] for f in got["batches"][0]["files"]], ["FACE.JPG", "PROFIL.JPG"])
            self.assertTrue(all(f["ok"] for f in got["batches"][0]["files"]), got)
            wait_until(lambda: any(e["payload"]["batchId"] == batch and e["payload"]["state"] == "done"
                                   for e in s.events("remote:outbox")), 20, 0.2, what="the batch delivered")

            cancelled = str(uuid.uuid4())
            s.ok("remote_send_files", {"deviceId": device["id"], "batchId": cancelled, "paths": self.files[:1]})
            announced = tab.recv("in")
            self.assertEqual(announced["type"], "outbox")
            s.ok("remote_outbox_cancel", {"batchId": cancelled})
            self.assertEqual(tab.recv("in"), {"payload": {"batchId": cancelled}, "type": "outbox:cancel"})
            f = announced["payload"]["files"][0]
            late = tab.call(op="get", path=f"/remote/outbox/{cancelled}/{f['id']}", headers={"x-ostrel-token": token})
            self.assertEqual(late["status"], 404)
            states = [e["payload"]["state"] for e in s.events("remote:outbox") if e["payload"]["batchId"] == cancelled]
            self.assertEqual(states[-1], "cancelled")
            self.assertNotIn("done", states)
            tab.call(op="close", name="in")
            tab.call(op="close", name="v")

    def shapes(self, s):
        """The number of shapes in the window's drawing layer (None while it is off)."""
        return s.script("const e = document.querySelector('[data-testid=drawing-panel]');"
                        "return e ? Number(e.dataset.shapes) : null")

    def proxy_size(self, s, photo):
        row = next(r for r in s.ok("photo_list_by_session", {"sessionId": self.session}) if r["id"] == photo)
        path = row["proxyPath"] if os.path.isabs(row["proxyPath"]) else os.path.join(self.catalog, row["proxyPath"])
        out = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True)
        return tuple(int(v) for v in out.stdout.split())

    def draw_from_tablet(self, s, screen, tab, first, conn, token):
        inbox = Inbox(tab, "v")

        def send(type_, payload=None):
            msg = {"type": type_} if payload is None else {"type": type_, "payload": payload}
            tab.call(op="send", name="v", text=json.dumps(msg))

        def strokes(pred, what):
            return inbox.next(lambda m: m["type"] == "strokes" and m["payload"]["photoId"] == first
                              and pred(m["payload"]), what)["payload"]

        screen.wait_drawn(first, timeout=40)
        with self.subTest("the tablet switches drawing on and gets the photo's layout with its proxy size"):
            send("drawing", {"on": True})
            wait_until(lambda: self.shapes(s) == 0, 20, 0.1, what="the window's drawing layer")
            inbox.next(lambda m: m["type"] == "state" and m["payload"].get("drawing") is True, "drawing on")
            # Strokes published while drawing was off say "ready" too (nothing to load then): the
            # photo's drawings are loaded once a "ready" follows this state.
            inbox.forget("strokes")
            ready = strokes(lambda q: q["ready"], "the strokes of the loaded photo")
            self.assertEqual(ready["list"], [])
            w, h = self.proxy_size(s, first)
            geom = inbox.next(lambda m: m["type"] == "geom" and m["payload"]["photoId"] == first
                              and (m["payload"]["proxyW"], m["payload"]["proxyH"]) == (w, h),
                              f"the layout of a {w} x {h} proxy")["payload"]
            self.assertEqual(geom["o"], {"a": 1, "b": 0, "c": 0, "d": 1})
            self.assertEqual(geom["region"], {"x": 0, "y": 0, "w": 1, "h": 1})
            self.assertEqual(geom["cropAngleDeg"], 0)

        with self.subTest("a stroke drawn on the tablet lands in the window's drawing layer, credited to it"):
            points = [{"x": 0.2, "y": 0.3}, {"x": 0.45, "y": 0.35}, {"x": 0.7, "y": 0.6}]
            send("stroke", {"stroke": {"v": 2, "tool": "pencil", "color": GREEN, "width": 4, "lw": 0.006,
                                       "points": points}})
            wait_until(lambda: self.shapes(s) == 1, 20, 0.1, what="the tablet's stroke in the window")
            mine = strokes(lambda q: len(q["list"]) == 1, "the strokes with the tablet's")
            self.assertEqual(mine["by"], conn)
            self.assertEqual((mine["list"][0]["color"], mine["list"][0]["points"]), (GREEN, points))
            self.assertTrue(mine["canUndo"])
            self.assertTrue(mine["dirty"])
            fe.shot(s, "02b-tablet-stroke", "tablet")

        with self.subTest("a recolour based on a revision the window has changed since is answered with the strokes"):
            Viewer(s, 1200, 900).drag([(0.3, 0.75), (0.5, 0.8), (0.65, 0.85)])
            wait_until(lambda: self.shapes(s) == 2, 20, 0.1, what="the window's own line")
            pc = strokes(lambda q: len(q["list"]) == 2, "the strokes with the window's line")
            self.assertEqual(pc["by"], "pc")
            self.assertGreater(pc["rev"], mine["rev"])
            inbox.drop()
            send("recolor", {"indices": [0], "color": "#0000ff", "rev": mine["rev"]})
            again = strokes(lambda q: True, "the strokes published again")
            self.assertEqual((again["rev"], again["by"]), (pc["rev"], "pc"))
            self.assertEqual([x["color"] for x in again["list"]], [GREEN, "#808080"])

        with self.subTest("undo from the tablet takes the window's line back, and the recolour never applied"):
            send("undo")
            wait_until(lambda: self.shapes(s) == 1, 20, 0.1, what="the line undone in the window")
            undone = strokes(lambda q: len(q["list"]) == 1, "the strokes after the undo")
            self.assertEqual(undone["by"], conn)
            self.assertGreater(undone["rev"], pc["rev"])
            self.assertTrue(undone["canRedo"])
            self.assertEqual(undone["list"][0]["color"], GREEN)

        with self.subTest("the tablet's save keeps the drawings on the photo"):
            send("save")
            notice = inbox.next(lambda m: m["type"] == "notice", "the save's notice")
            self.assertEqual(notice["payload"], {"to": conn, "text": SAVED, "kind": "success"})
            kept = [e for e in s.ok("photo_get_edits", {"photoId": first}) if "annotations" in json.dumps(e)]
            self.assertTrue(kept, "no drawings kept on the photo")
            value = json.loads(kept[-1]["parameterValue"])
            self.assertEqual([(x["color"], len(x["points"])) for x in value["strokes"]], [(GREEN, 3)])
            strokes(lambda q: not q["dirty"] and len(q["list"]) == 1, "the strokes kept")

        with self.subTest("the tablet's view zooms the window's viewer and is not sent back to it"):
            inbox.drop()
            send("view", {"photoId": first, "zoom": 3, "cx": 0.4, "cy": 0.45})
            wait_until(lambda: s.script("return Number(document.querySelector('[data-testid=viewer]')"
                                        ".dataset.zoom)") == 3, 20, 0.1, what="the window's viewer at zoom 3")
            # The echo window is 600 ms: nothing of that view may reach this tablet.
            while True:
                m = tab.recv("v", 1.5)
                if "kind" in m:
                    break
                self.assertNotEqual(m["type"], "view", m)
            # The server keeps the last view for a tablet that comes later: it names its source.
            self.assertTrue(tab.call(op="connect", name="v2", token=token,
                                     hello=dict(HELLO, role="viewer"))["connected"])
            self.assertEqual(tab.recv("v2")["type"], "welcome")
            late = Inbox(tab, "v2").next(lambda m: m["type"] == "view", "the view on a later tablet")["payload"]
            self.assertEqual((late["photoId"], late["zoom"], late["from"]), (first, 3, conn))
            self.assertAlmostEqual(late["cx"], 0.4, places=3)
            self.assertAlmostEqual(late["cy"], 0.45, places=3)
            tab.call(op="close", name="v2")
            fe.shot(s, "02c-tablet-view", "tablet")
            send("drawing", {"on": False})
            wait_until(lambda: self.shapes(s) is None, 20, 0.1, what="the drawing layer closed")

    # ---- screen sharing ----

    def panel_mode(self, s):
        return s.script("const e = document.querySelector('[data-testid=share-panel]'); return e && e.dataset.mode")

    def open_panel(self, s):
        if not self.panel_mode(s):
            s.script("document.querySelector('[data-testid=share-button]').click()")
        wait_until(lambda: self.panel_mode(s), 10, 0.1, what="the share panel")

    def button_text(self, s):
        return s.script("const b = document.querySelector('[data-testid=share-button]'); return b ? b.innerText : ''") or ""

    def wait_panel_closed(self, s):
        """The panel closes itself when the colleague is announced."""
        wait_until(lambda: not self.panel_mode(s), 20, 0.1, what="the panel closed")

    def wait_button(self, s, text):
        wait_until(lambda: text in self.button_text(s), 20, 0.2, what=f"the share button reading {text!r}")

    def panel_click(self, s, text):
        wait_until(lambda: s.script("return [...document.querySelectorAll('[data-testid=share-panel] button')]"
                                    ".some(b => b.textContent.trim() === arguments[0] && !b.disabled)", text),
                   20, 0.2, what=f"the panel's button {text}")
        s.script("[...document.querySelectorAll('[data-testid=share-panel] button')]"
                 ".find(b => b.textContent.trim() === arguments[0]).click()", text)

    def type_code(self, s, p, text):
        p.type("[data-testid=share-join-code]", text)
        return s.script("return document.querySelector('[data-testid=share-join-code]').value")

    def share_panel(self, s, p):
        sig = self.mock.signalling
        with self.subTest("a wrong code is answered by the service"):
            wait_until(lambda: s.script("return document.querySelector('[data-testid=share-button]')?.innerText"),
                       20, 0.2, what="the share button")
            self.assertIn("Partager mon écran", s.script("return document.querySelector('[data-testid=share-button]').innerText"))
            self.open_panel(s)
            self.assertEqual(self.type_code(s, p, "zz zz-99 99x"), "ZZZZ9999")
            self.panel_click(s, "Rejoindre")
            wait_until(lambda: self.text_of(s, "[data-testid=share-message]"), 20, 0.2, what="the service's answer")
            self.assertEqual(self.text_of(s, "[data-testid=share-message]"), "Code de partage inconnu ou expiré.")
            self.assertEqual(self.panel_mode(s), "idle")
            with sig.lock:
                sent = [m for _, m in sig.messages]
            self.assertEqual(sent[0]["type"], "auth")
            self.assertTrue(sent[0]["payload"]["token"])
            self.assertEqual(sent[-1], {"type": "share:join", "payload": {"code": "ZZZZ9999"}})
            fe.shot(s, "03-wrong-code", "tablet")

        peer = SignallingPeer(self.mock)
        try:
            peer.connect()
            # This web view may lack WebRTC: the share then stops at the direct
            # connection with a French message, and the colleague is told.
            webrtc = s.script("return typeof RTCPeerConnection !== 'undefined'")
            with self.subTest("joining a colleague's share: pending, accepted, then ended"):
                peer.send("share:create", {"kind": "confrere"})
                code = peer.until("share:created")["payload"]["code"]
                self.open_panel(s)
                self.assertEqual(self.type_code(s, p, code.lower()), code)
                self.panel_click(s, "Rejoindre")
                request = peer.until("share:join_request")
                self.assertEqual(request["payload"]["name"], "Zoé Martin")
                p.wait_text("En attente de l’accord de Zoé Martin.")
                peer.send("share:answer_request", {"accept": True})
                self.assertEqual(peer.until("share:peer")["payload"]["name"], "Zoé Martin")
                self.wait_panel_closed(s)
                if webrtc:
                    p.wait_text("Connexion à l’écran de Zoé Martin…")
                    fe.shot(s, "04-viewer-connecting", "tablet")
                    peer.send("share:leave")
                    self.wait_button(s, "Partage terminé")
                else:
                    self.wait_button(s, "Partage : erreur")
                    peer.until("share:peer_left")
                    self.open_panel(s)
                    self.assertEqual(self.text_of(s, "[data-testid=share-message]"), NO_WEBRTC)
                    fe.shot(s, "04-viewer-no-webrtc", "tablet")

            with self.subTest("sharing this window: the colleague asks and the window accepts"):
                self.open_panel(s)
                self.panel_click(s, "Partager mon écran")
                wait_until(lambda: self.text_of(s, "[data-testid=share-code]"), 20, 0.2, what="the share code")
                shown = self.text_of(s, "[data-testid=share-code]")
                self.assertRegex(shown, r"^[A-Z0-9]{4}-[A-Z0-9]{4}$")
                self.assertIn(f"Partage : {shown.replace('-', '')}", self.button_text(s))
                peer.send("share:join", {"code": shown.replace("-", "")})
                self.assertEqual(peer.until("share:pending")["payload"]["sourceName"], "Zoé Martin")
                p.wait_text("Zoé Martin demande à voir votre écran Ostrel.")
                fe.shot(s, "05-join-request", "tablet")
                p.click_button("Accepter")
                self.assertEqual(peer.until("share:peer")["payload"]["name"], "Zoé Martin")
                self.wait_panel_closed(s)
                if webrtc:
                    sdp = peer.until("share:signal", 60)["payload"]["sdp"]
                    self.assertEqual(sdp["type"], "offer")
                    video = next(line for line in sdp["sdp"].splitlines() if line.startswith("m=video"))
                    self.assertIn(f"a=rtpmap:{video.split()[3]} VP8/90000", sdp["sdp"])
                    self.assertIn("m=application", sdp["sdp"])
                    peer.send("share:leave")
                    self.wait_button(s, "Partage : ")
                    self.open_panel(s)
                    self.panel_click(s, "Annuler le partage")
                else:
                    self.wait_button(s, "Partage : erreur")
                    peer.until("share:ended")
                    self.open_panel(s)
                    self.assertEqual(self.text_of(s, "[data-testid=share-message]"), NO_WEBRTC)
                    # The panel offers a new start from there.
                    self.assertTrue(s.script("return [...document.querySelectorAll('[data-testid=share-panel] button')]"
                                             ".some(b => b.textContent.trim() === 'Partager mon écran')"))
        finally:
            peer.close()


def main():
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts", default=tempfile.gettempdir())
    args, rest = parser.parse_known_args()
    fe.BINARY, fe.ARTIFACTS = os.path.abspath(args.binary), args.artifacts
    os.makedirs(fe.ARTIFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
