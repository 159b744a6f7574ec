#!/usr/bin/env python3
"""Camera discovery in the real window: the Sony search and description and
the Canon search find the cameras played by tests/tools/ssdp_camera, and the
Canon connection profiles are created, listed, changed and removed, all
through the page's bridge as the capture screens call them.

The test enters namespace A of a veth pair first (tests/nikon/netns_pair.sh:
the searches skip loopback, so they need a real interface, and port 1900
multicast then never leaves the pair), starts its private keyring session in
there, and runs the camera stand-in in namespace B."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CAMERA_TOOL = os.path.join(HERE, "..", "tools", "ssdp_camera", "ssdp_camera.py")
# A veth pair to a second namespace, for the peer (see tests/e2e/ostrel_e2e.py).
os.environ.setdefault("OSTREL_E2E_NETWORK", "pair")

sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session  # noqa: E402
import test_frontend as fe  # noqa: E402
import session_fixture as sf  # noqa: E402

SONY_ST = "urn:schemas-sony-com:service:DigitalImaging:1"
CANON_ST = "urn:schemas-canon-com:service:ICPO-CameraControlAPIService:1"

DEVICE = ("<?xml version=\"1.0\"?><root><device><friendlyName>ILCE-7M4</friendlyName><UDN>uuid:sony-1</UDN>"
          "<serviceList><service><SCPDURL>imaging.xml</SCPDURL></service></serviceList></device></root>")
IMAGING = ("<root><X_ServerVersion>3.00</X_ServerVersion><X_ModelName>ILCE-7M4</X_ModelName>"
           "<X_FirmwareVersion>2.01</X_FirmwareVersion><X_PTP_PairingNecessity>Necessary</X_PTP_PairingNecessity>"
           "</root>")
CANON = ("<root><device><modelName>EOS R5</modelName><serialNumber>012345678901</serialNumber>"
         "<UDN>uuid:canon-1</UDN><X_deviceNickname>Fauteuil 2</X_deviceNickname>"
         "<ns:X_accessURL xmlns:ns=\"urn:x\">http://198.18.0.2:8080/ccapi/</ns:X_accessURL></device></root>")


class CameraStandIn:
    def __init__(self, config):
        self.folder = tempfile.mkdtemp(prefix="ostrel-ssdp-camera-")
        path = os.path.join(self.folder, "config.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(config, f)
        self.proc = subprocess.Popen(["nsenter", f"--net={os.environ['OSTREL_PEER_NETNS']}", "/usr/bin/python3",
                                      CAMERA_TOOL, path], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY "):
            raise RuntimeError(f"the SSDP camera did not start: {line!r}")
        self.base = f"http://{config['address']}:{int(line.split()[1])}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.folder, ignore_errors=True)


class CameraDiscoveryInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-discovery-home-"

    def test_find_describe_and_keep_profiles(self):
        camera = CameraStandIn({
            "address": "198.18.0.2",
            "answers": [
                {"to": SONY_ST, "text": f"HTTP/1.1 200 OK\r\nLOCATION: {{http}}/sony/dd.xml\r\nST: {SONY_ST}\r\n"
                                        f"USN: uuid:sony-1::{SONY_ST}\r\nSERVER: UPnP/1.0 SonyImagingDevice/1.0\r\n\r\n"},
                {"to": CANON_ST, "text": f"HTTP/1.1 200 OK\r\nLOCATION: {{http}}/canon.xml\r\nST: {CANON_ST}\r\n"
                                         f"USN: uuid:canon-1::{CANON_ST}\r\n\r\n"},
            ],
            "pages": {"/sony/dd.xml": {"body": DEVICE}, "/sony/imaging.xml": {"body": IMAGING},
                      "/canon.xml": {"body": CANON}},
        })
        try:
            with Session(fe.BINARY, home=self.home) as s:
                with self.subTest("Sony search and description"):
                    found = s.call_text("sony_scan", {"windowMs": 800})
                    location = camera.base + "/sony/dd.xml"
                    self.assertEqual(found, Session.ordered_text({"ok": [
                        {"udn": "uuid:sony-1", "ip": "198.18.0.2", "location": location,
                         "server": "UPnP/1.0 SonyImagingDevice/1.0"}]}))
                    described = s.call_text("sony_describe", {"location": location})
                    self.assertEqual(described, Session.ordered_text({"ok": {
                        "friendlyName": "ILCE-7M4", "udn": "uuid:sony-1", "modelName": "ILCE-7M4",
                        "firmwareVersion": "2.01", "serverVersion": "3.00", "ptpVersions": None,
                        "supportsPtpIp": True, "sshRequired": False, "pairingNecessity": "Necessary",
                        "remoteControlSupport": False, "contentsTransferSupport": None, "generation": "PtpV3",
                        "access": "pairing", "blocker": None}}))
                    missing = s.call("sony_describe", {"location": camera.base + "/nowhere.xml"})
                    self.assertTrue(missing["err"].startswith("description HTTP: "), missing)

                with self.subTest("Canon search"):
                    cameras = s.call_text("ccapi_discover", {"timeoutMs": 800})
                    self.assertEqual(cameras, Session.ordered_text({"ok": [
                        {"ip": "198.18.0.2", "port": 8080, "accessUrl": "http://198.18.0.2:8080/ccapi",
                         "serial": "012345678901", "udn": "uuid:canon-1", "model": "EOS R5",
                         "nickname": "Fauteuil 2", "interface": "veth-a"}]}))

                with self.subTest("Canon profiles"):
                    self.assertEqual(s.ok("list_ccapi_profiles"), [])
                    first = s.ok("create_ccapi_profile", {"name": "Fauteuil 2", "description": "EOS R5 du bloc",
                                                          "ip": "198.18.0.2", "port": 8080, "apiVersion": "ver100"})
                    self.assertEqual(list(first), ["id", "name", "description", "ip", "port", "api_version",
                                                   "device_model", "device_serial", "last_used_at", "created_at",
                                                   "updated_at"])
                    second = s.ok("create_ccapi_profile", {"name": "Réserve", "ip": "198.18.0.3", "port": 8080,
                                                           "apiVersion": "ver110"})
                    self.assertIsNone(s.ok("update_ccapi_profile_device_info", {
                        "id": first["id"], "deviceModel": "EOS R5", "deviceSerial": "012345678901"}))
                    self.assertIsNone(s.ok("update_ccapi_profile_last_used", {"id": first["id"]}))
                    listed = s.ok("list_ccapi_profiles")
                    self.assertEqual([p["id"] for p in listed], [first["id"], second["id"]])  # used first
                    self.assertEqual(listed[0]["device_serial"], "012345678901")
                    changed = s.ok("update_ccapi_profile", {"id": second["id"], "name": "Réserve 2",
                                                            "ip": "198.18.0.4", "port": 443, "apiVersion": "ver130"})
                    self.assertEqual((changed["name"], changed["port"], changed["created_at"]),
                                     ("Réserve 2", 443, second["created_at"]))
                    self.assertEqual(s.ok("get_ccapi_profile", {"id": second["id"]}), changed)
                    self.assertEqual(s.call_text("test_ccapi_connection", {"ip": "198.18.0.2", "port": 8080,
                                                                           "apiVersion": "ver100"}),
                                     '{"ok":{"message":"Connection test should be performed in JavaScript with '
                                     'proxyFetch","status":"test_mode"}}')
                    # Bad input gets its text and changes nothing.
                    self.assertEqual(s.call("create_ccapi_profile", {"name": "  ", "ip": "1.2.3.4", "port": 80,
                                                                     "apiVersion": "ver100"}),
                                     {"err": "Profile name cannot be empty"})
                    self.assertEqual(s.call("update_ccapi_profile", {"id": second["id"], "name": "X",
                                                                     "ip": "1.2.3.256", "port": 80,
                                                                     "apiVersion": "ver100"}),
                                     {"err": "Invalid IP octet: 256"})
                    self.assertEqual(s.call("update_ccapi_profile_last_used", {"id": "inconnu"}),
                                     {"err": "Profile not found"})
                    self.assertEqual(s.call("test_ccapi_connection", {"ip": "1.2.3.4", "port": 0,
                                                                      "apiVersion": "ver100"}),
                                     {"err": "Port must be 1-65535"})
                    self.assertEqual(s.ok("get_ccapi_profile", {"id": second["id"]}), changed)
                    self.assertIsNone(s.ok("delete_ccapi_profile", {"id": first["id"]}))
                    self.assertIsNone(s.ok("get_ccapi_profile", {"id": first["id"]}))
                    self.assertEqual([p["id"] for p in s.ok("list_ccapi_profiles")], [second["id"]])
                    store = os.path.join(self.home, ".local", "share", "io.ostrel.desktop", ".profiles.dat")
                    with open(store, encoding="utf-8") as f:
                        self.assertEqual(list(json.load(f)), [second["id"]])

                fe.shot(s, "01-after-discovery", "camera-discovery")
                this_run = s.log_text()
                self.assertIn("[sony discovery] boîtier uuid:sony-1 (" + camera.base + "/sony/dd.xml) via "
                              "198.18.0.2:1900", this_run)
                self.assertIn("[CCAPI] boîtier trouvé : EOS R5 à 198.18.0.2:8080 (série 012345678901, via veth-a)",
                              this_run)
                self.assert_clean_log(this_run)
        finally:
            camera.stop()


if __name__ == "__main__":
    missing = [t for t in ("ip", "unshare", "nsenter", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_camera_discovery: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
