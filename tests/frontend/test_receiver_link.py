#!/usr/bin/env python3
"""The office-server link in the real window, through the page's bridge:
discover the office-server double (tests/tools/office_server, announcing on
UDP 9003 inside this test's own network namespace), inspect it, pair with its
code, status online; the double swaps its certificate and the status shows
the pinning failure; the double stops and the status goes offline, then
online again; the relay commands refuse a bad relay address and know no
tunnel; unpair."""
import argparse
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from ostrel_e2e import Session  # noqa: E402  (moves this script into a network namespace of its own)

BINARY = None
DOUBLE = os.path.join(HERE, "..", "tools", "office_server", "office_server.py")
RELAY_TOOL = os.path.join(HERE, "..", "tools", "office_relay", "relay.py")
PIN_TEXT = "l'empreinte du serveur ne correspond pas à celle vérifiée à l'appairage"


class OfficeDouble:
    def __init__(self, folder):
        self.proc = subprocess.Popen(["/usr/bin/python3", DOUBLE, "--dir", folder, "--announce",
                                      "--host", "0.0.0.0"],
                                     stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())
        self.port = self.info["port"]

    def control(self, path, body=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.info['control']}{path}",
                                     data=json.dumps(body or {}).encode(), method="POST")
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.load(r)

    def requests(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.info['control']}/log", timeout=30) as r:
            return json.load(r)

    def envois(self, body=None):
        """The double's sendings by code (GET), or its switches (POST `body`)."""
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        req = urllib.request.Request(f"https://127.0.0.1:{self.port}/_double/envois",
                                     data=None if body is None else json.dumps(body).encode(),
                                     method="GET" if body is None else "POST")
        with urllib.request.urlopen(req, timeout=30, context=ctx) as r:
            return json.load(r)

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def start_relay(test, aliases):
    """The relay double bridging each envoi alias to its office-server address, stopped when
    `test` ends; gives its port."""
    relay = subprocess.Popen(["/usr/bin/python3", RELAY_TOOL, json.dumps({"mode": "bridge", "aliases": aliases})],
                             stdout=subprocess.PIPE, text=True)
    test.addCleanup(lambda: (relay.terminate(), relay.wait(10), relay.stdout.close()))
    line = relay.stdout.readline()
    test.assertTrue(line.startswith("PORT "), line)
    return int(line.split()[1])


class ReceiverLinkInTheWindow(unittest.TestCase):
    def test_discover_inspect_pair_status_unpair(self):
        work = tempfile.mkdtemp(prefix="ostrel-receiver-e2e-")
        self.addCleanup(shutil.rmtree, work, True)
        office = OfficeDouble(os.path.join(work, "office"))
        self.addCleanup(office.close)
        fp = office.info["certs"]["valid"]["fingerprint"]
        with Session(BINARY) as s:
            found = s.ok("receiver_discover", {})
            self.assertIsInstance(found, list)
            # Found by its announce, at the namespace's own address.
            self.assertEqual(len(found), 1, found)
            self.assertTrue(found[0]["address"].endswith(f":{office.port}"), found)
            self.assertEqual(found[0]["label"], "Serveur du cabinet (double)")
            office.address = found[0]["address"]

            ident = s.ok("receiver_inspect", {"address": f"  {office.address} "})
            self.assertEqual(ident["address"], office.address)
            self.assertEqual(ident["certFingerprint"], fp)
            self.assertEqual(ident["certFingerprintHuman"].replace(" ", "").lower(), fp)
            self.assertEqual(ident["receiverVersion"], "2.3.1")
            self.assertEqual(ident["protocolVersion"], 1)
            self.assertEqual(list(ident), ["address", "certFingerprint", "certFingerprintHuman", "receiverVersion",
                                           "protocolVersion"])

            refused = s.call("receiver_pair", {"address": office.address, "expectedFingerprint": fp,
                                               "code": "AAAA-AAAA-AAAA-AAAA", "practitionerId": "dr-e2e",
                                               "practitionerLabel": None, "label": None,
                                               "remote": {"receiverId": "rcv-x"}})
            self.assertIn("Ce code ne correspond pas au serveur joint.", refused["err"])

            paired = s.ok("receiver_pair", {"address": office.address, "expectedFingerprint": fp,
                                            "code": "abcd-2345", "practitionerId": "dr-e2e",
                                            "practitionerLabel": "Dr Essai", "label": "Poste E2E", "remote": None})
            self.assertTrue(paired["paired"])
            self.assertEqual(paired["via"], "lan")
            self.assertEqual(paired["label"], "Poste E2E")
            store = os.path.join(s.home, ".config", "ostrel", "receiver_pairing.json")
            self.assertTrue(os.path.exists(store))
            self.assertEqual(os.stat(store).st_mode & 0o777, 0o600)

            office.control("/state", {"receiver_id": "rcv-e2e"})
            st = s.ok("receiver_status", {"practitionerId": "dr-e2e", "remote": None})
            self.assertTrue(st["online"], st)
            self.assertEqual(st["via"], "lan")
            self.assertEqual((st["serverSeq"], st["cursor"]), (42, 7))
            self.assertTrue(st["remoteCapable"])
            self.assertEqual(list(st), ["paired", "address", "label", "certFingerprintHuman", "practitionerId",
                                        "online", "receiverVersion", "serverSeq", "cursor", "error", "via", "remote",
                                        "remoteCapable"])
            with open(store) as f:
                self.assertEqual(json.load(f)["pairings"]["dr-e2e"]["receiverId"], "rcv-e2e")

            # Another certificate: refused in the handshake, nothing reaches it.
            office.control("/cert", {"name": "impostor"})
            office.control("/log/clear")
            st = s.ok("receiver_status", {"practitionerId": "dr-e2e"})
            self.assertFalse(st["online"])
            self.assertIn(PIN_TEXT, st["error"])
            self.assertEqual(office.requests(), [])
            s.wait_log("[Receiver] empreinte présentée " + office.info["certs"]["impostor"]["fingerprint"][:16])

            office.control("/cert", {"name": "valid"})
            office.control("/stop")
            st = s.ok("receiver_status", {"practitionerId": "dr-e2e"})
            self.assertFalse(st["online"])
            self.assertIsNone(st["via"])
            self.assertEqual(st["error"], "Serveur du cabinet injoignable. Vos données restent sur ce poste et "
                                          "repartiront au retour du serveur.")
            office.control("/start")
            st = s.ok("receiver_status", {"practitionerId": "dr-e2e"})
            self.assertTrue(st["online"], st)

            self.assertEqual(s.call("receiver_remote_open", {"relayUrl": "https://relais.example", "receiverId": "r",
                                                             "token": "t"}), {"err": "Adresse du relais invalide."})
            self.assertIsNone(s.ok("receiver_remote_status", {"receiverId": "rcv-e2e"}))

            self.assertIsNone(s.ok("receiver_unpair", {"practitionerId": " dr-e2e "}))
            s.wait_log("[Receiver] appairage oublié sur ce poste")
            self.assertFalse(os.path.exists(store))
            st = s.ok("receiver_status", {"practitionerId": "dr-e2e"})
            self.assertFalse(st["paired"])
            self.assertIsNone(s.ok("receiver_unpair", {"practitionerId": "dr-e2e"}))


def main():
    global BINARY
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts", default=tempfile.gettempdir())
    opts, rest = parser.parse_known_args()
    BINARY = os.path.abspath(opts.binary)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
