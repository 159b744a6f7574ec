#!/usr/bin/env python3
"""The practice-software bridge in the real window: a catalog, a patient
linked to the practice software, photos imported; then practice software
(python http.client, port and token read from the bridge file) checks the
health, lists the patient with thumbnails and exports two photos; the
session screen's commands report the fetch; finally the scenario mirror
folder fills with one numbered JPEG per step and a grey stand-in."""
import http.client
import json
import os
import shutil
import stat
import subprocess
import sys
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
import pointer  # noqa: E402

PATIENT = ("Lambert", "Chloé")
TITLE = "Bilan bridge"


class BridgeInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-bridge-home-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.photos = sf.make_gradient_photos(os.path.join(cls.home, "src"), [
            ("IMG_1.JPG", "#c03030", "2025:03:01 08:00:00"),
            ("IMG_2.JPG", "#3030c0", "2025:03:01 08:01:00"),
            ("IMG_3.JPG", "#30c030", "2025:03:01 08:02:00"),
        ], 900, 600)
        cls.mirror = os.path.join(cls.home, "Miroir PVS")
        os.makedirs(cls.mirror)

    def fill(self, s):
        self.ids = self.create_session_with_photos(s, PATIENT, TITLE, self.photos)

    def bridge(self):
        path = os.path.join(self.home, ".local", "share", "io.ostrel.desktop", "vdds-bridge.json")
        wait_until(lambda: os.path.exists(path), 30, 0.2, what="the bridge file")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        return json.load(open(path))

    def request(self, bridge, method, path, body=None, token=True):
        conn = http.client.HTTPConnection("127.0.0.1", bridge["port"], timeout=120)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        if token:
            headers["x-ostrel-token"] = bridge["token"]
        conn.request(method, path, body=None if body is None else json.dumps(body).encode(), headers=headers)
        res = conn.getresponse()
        text = res.read().decode()
        conn.close()
        return res.status, text

    def test_listing_export_and_mirror(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.assertIsNone(s.ok("patient_set_external_link", {"patientId": self.patient, "externalId": "4711",
                                                                 "externalSystem": "pvs"}))
            bridge = self.bridge()
            self.assertEqual(self.request(bridge, "GET", "/health", token=False), (401, ""))
            self.assertEqual(self.request(bridge, "GET", "/health"), (200, '{"ok":true,"catalog_open":true}'))

            thumbs = os.path.join(self.home, "pvs", "vignettes")
            query = urllib.parse.urlencode({"system": "PVS", "patid": "4711", "thumbs": "true", "dir": thumbs})
            status, text = self.request(bridge, "GET", "/vdds/media?" + query)
            self.assertEqual(status, 200, text)
            listing = json.loads(text)
            self.assertTrue(listing["found"])
            self.assertEqual(listing["patientId"], self.patient)
            self.assertEqual(sorted(i["photoId"] for i in listing["items"]), sorted(self.ids.values()))
            for item in listing["items"]:
                size = subprocess.run(["identify", "-format", "%w %h", item["thumbnail"]], check=True,
                                      capture_output=True, text=True).stdout
                self.assertEqual(size, "320 213")
                self.assertEqual(item["comment"], TITLE)

            out = os.path.join(self.home, "pvs", "export")
            chosen = [i["mmoid"] for i in listing["items"][:2]]
            status, text = self.request(bridge, "POST", "/vdds/export",
                                        {"mmoids": chosen + ["OSTRELZZ"], "dir": out, "pvs": "PVS"})
            self.assertEqual(status, 200, text)
            exported = json.loads(text)
            self.assertEqual(sorted(exported["paths"]), sorted(chosen))
            self.assertEqual(exported["errors"], {"OSTRELZZ": "identifiant d'image inconnu"})
            for path in exported["paths"].values():
                size = subprocess.run(["identify", "-format", "%w %h", path], check=True, capture_output=True,
                                      text=True).stdout
                self.assertEqual(size, "900 600")

            # The session screen's commands, through the window.
            first = listing["items"][0]["photoId"]
            sent = s.ok("vdds_push_status", {"photoIds": list(self.ids.values())})
            self.assertEqual(len(sent), 2)
            self.assertEqual(sent[first][0]["name"], "PVS")
            self.assertEqual(sent[first][0]["mode"], "import")
            self.assertEqual(s.ok("vdds_push_targets", {"refresh": True}), [])
            self.assertEqual(s.ok("vdds_push_button", {"patientId": self.patient}), {"visible": False, "label": ""})
            self.assertEqual(s.call("vdds_push_send", {"photoIds": [first]}),
                             {"err": "La passerelle avec le logiciel de gestion n'est pas installée sur ce poste."})
            self.assertIsNone(s.ok("vdds_push_flush", {"reason": "sessionExit", "sessionId": self.session}))
            self.assertFalse(s.ok("vdds_log_status", {}))
            located = s.ok("photo_locate", {"photoId": first})
            self.assertEqual((located["sessionId"], located["patientId"], located["patientNom"]),
                             (self.session, self.patient, PATIENT[0]))
            self.assertIsNone(s.ok("photo_locate", {"photoId": "inconnue"}))

            # The scenario mirror: a scenario on the session, photos on two of its steps.
            scenario = [x for x in s.ok("scenario_list", {}) if x["stepCount"] >= 3][0]
            steps = s.ok("scenario_get", {"id": scenario["id"]})["steps"]
            self.assertIsNone(s.ok("session_set_scenario", {"params": {"sessionId": self.session,
                                                                       "scenarioId": scenario["id"]}}))
            by_name = list(self.ids.values())
            s.ok("photo_set_scenario_step", {"photoId": by_name[0], "stepId": steps[0]["id"]})
            s.ok("photo_set_scenario_step", {"photoId": by_name[1], "stepId": steps[2]["id"]})
            current = s.ok("get_vdds_settings", {})
            current.update({"scenarioMirrorEnabled": True, "scenarioMirrorDir": self.mirror})
            s.ok("update_vdds_settings", {"settings": current})
            self.assertEqual(s.ok("scenario_mirror_status", {})["state"], "off")
            self.assertIsNone(s.ok("scenario_mirror_watch", {"sessionId": self.session}))
            wait_until(lambda: s.ok("scenario_mirror_status", {})["state"] == "done", 120, 0.3,
                       what="the mirror folder filled")
            files = sorted(os.listdir(self.mirror))
            self.assertEqual(len(files), 3, files)
            self.assertTrue(all(f.startswith(("01 - ", "02 - ", "03 - ")) and f.endswith(".jpg") for f in files))
            placeholder = subprocess.run(["identify", "-format", "%w %h", os.path.join(self.mirror, files[1])],
                                         check=True, capture_output=True, text=True).stdout
            self.assertEqual(placeholder, "1600 1067")
            fe.shot(s, "bridge-01-after-mirror", "bridge")
            self.assertIsNone(s.ok("scenario_mirror_watch", {"sessionId": None}))

            # The session's scenario panel notes the practice software's next listing, with its time.
            self.open_patient_session(s, p, TITLE)
            pointer.click(s, ".se-tabs [role=tab]", "Scénario")
            p.wait_text("Scénario de la séance")
            status, text = self.request(bridge, "GET", "/vdds/media?" + query)
            self.assertEqual(status, 200, text)
            wait_until(lambda: (s.script("return document.querySelector('[data-testid=scenario-served]')?.innerText")
                                or "").startswith("Importé par le logiciel de gestion à "), 20, 0.2,
                       what="the practice software's listing in the scenario panel")
            served = s.script("return document.querySelector('[data-testid=scenario-served]').innerText")
            self.assertRegex(served, r"^Importé par le logiciel de gestion à \d\d:\d\d\n\d+ images? transmises?")
            fe.shot(s, "bridge-02-served", "bridge")

            this_run = s.log_text()
            self.assertIn("[VDDS] pont loopback sur 127.0.0.1:", this_run)
            self.assertIn("[VDDS] export : 2 réussie(s), 1 en échec", this_run)
            self.assertIn("[Miroir scénario] écrit : ", this_run)


if __name__ == "__main__":
    missing = [t for t in ("convert", "identify", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_bridge: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
