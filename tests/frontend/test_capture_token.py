#!/usr/bin/env python3
"""The capture token in the real window, against another workstation on the
LAN: the station of tests/tools/capture_token_station holds the token for
the practice; the practitioner's workstation names itself, sees who
captures, is refused the token, takes it over (the station hears the
request, drains and releases; the takeover is counted until the front end
has reported it), heartbeats as the holder, and gives the token
back.

The capture screen's own use of the token (busy panel, takeover by a click)
is test_capture_screens.py; here the nine commands are called from the home
page through the page's bridge.

The test enters a pair of network namespaces of its own first
(tests/nikon/netns_pair.sh): the application in one, the station in the
other, joined by a veth pair; port 9002 and the subnet broadcast never leave
them."""
import hashlib
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# A veth pair to a second namespace, for the peer (see tests/e2e/ostrel_e2e.py).
os.environ.setdefault("OSTREL_E2E_NETWORK", "pair")

sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "capture_token_station"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
from peer import PeerStation  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402

PATIENT = ("Roussel", "Anaïs")
TITLE = "Séance fauteuil 2"
# The practice's scope as the front end forms it: SHA-256 of the account's e-mail.
SCOPE = hashlib.sha256(fe.EMAIL.strip().lower().encode()).hexdigest()


class CaptureTokenInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-token-home-"

    def fill(self, s):
        self.create_session(s, PATIENT, TITLE)

    def test_the_token_taken_from_a_peer_station_and_given_back(self):
        station = PeerStation(SCOPE)
        try:
            with Session(fe.BINARY, home=self.home) as s:
                p = fe.Page(s)
                # The commands from the home page: the capture tab drives the token by itself (its own
                # window test, test_capture_screens.py, goes through the busy panel and the takeover).
                se.sign_in_and_fill(s, p, self.catalog, self.fill)

                with self.subTest("the workstation's name"):
                    self.assertEqual(s.call("capture_token_set_device_name", {"name": "   "}),
                                     {"err": "Le nom du poste doit faire entre 1 et 60 caractères"})
                    self.assertIsNone(s.ok("capture_token_set_device_name", {"name": "  Fauteuil 2 "}))
                    self.assertEqual(s.ok("capture_token_get_device_name"), {"name": "Fauteuil 2", "configured": True})

                with self.subTest("the peer is seen holding, and the token is refused"):
                    # The page tied the token to the account at sign-in: on the home page, with no
                    # capture view ever opened, the peer of the same practice is seen holding.
                    self.assertFalse(s.script("return !!document.querySelector('[data-testid=capture-view]')"))
                    wait_until(lambda: s.ok("capture_token_status")["holderName"] == "Poste Accueil", 30, 0.2,
                               what="the peer station seen as the holder")
                    self.assertEqual(s.ok("capture_token_status"),
                                     {"state": "idle", "holderName": "Poste Accueil", "deviceName": "Fauteuil 2",
                                      "degraded": False})
                    self.assertEqual(s.ok("capture_token_acquire"), {"acquired": False, "holderName": "Poste Accueil"})
                    fe.shot(s, "token-01-peer-holds", "capture-token")

                with self.subTest("a takeover answered by the peer"):
                    self.assertEqual(s.ok("capture_token_takeover", {"force": False}),
                                     {"acquired": True, "holderName": None})
                    self.assertEqual(s.ok("capture_token_status")["state"], "holder")
                    request = wait_until(lambda: station.heard("takeoverRequest"), 20, 0.1,
                                         what="the takeover request at the peer")[0]
                    self.assertEqual((request["scope"], request["device_name"]), (SCOPE, "Fauteuil 2"))
                    beat = wait_until(lambda: station.heard("heartbeat"), 20, 0.1, what="our heartbeat at the peer")[0]
                    self.assertEqual((beat["deviceName"], beat["state"], beat["ttlMs"]), ("Fauteuil 2", "holder", 10000))
                    states = [e["payload"]["state"] for e in s.events("capture-token:state")]
                    self.assertIn("holder", states)

                with self.subTest("the takeover counted until reported"):
                    self.assertEqual(s.ok("capture_token_take_conflict_report"), 1)
                    self.assertEqual(s.ok("capture_token_take_conflict_report"), 1, "reading changes nothing")
                    self.assertIsNone(s.ok("capture_token_confirm_conflict_report", {"count": 1}))
                    self.assertEqual(s.ok("capture_token_take_conflict_report"), 0)

                with self.subTest("the token given back"):
                    self.assertIsNone(s.ok("capture_token_release"))
                    released = wait_until(lambda: station.heard("release"), 20, 0.1, what="our release at the peer")[0]
                    self.assertEqual((released["scope"], released["nonce"]), (SCOPE, beat["nonce"]))
                    self.assertNotEqual(s.ok("capture_token_status")["state"], "holder")
                    self.assertEqual(s.events("capture-token:state")[-1]["payload"]["state"], "idle")
                    self.assertEqual(s.events("capture-token:released"), [], "only a hand-over to another station")
                    fe.shot(s, "token-02-given-back", "capture-token")
        finally:
            station.stop()


if __name__ == "__main__":
    missing = [t for t in ("Xvfb", "WebKitWebDriver", "nsenter", "ip") if shutil.which(t) is None]
    if missing:
        print("test_capture_token: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
