#!/usr/bin/env python3
"""The e-mail commands in the real ostrel window (Xvfb + WebKitWebDriver),
called through the page's bridge as the front end calls them: an SMTP
account is created, tested against the loopback aiosmtpd server (STARTTLS,
login, test CA) and one prepared photo is sent and read back; every other
command of the area is called once. Run inside tests/settings/keyring_session.sh
(a private D-Bus session with gnome-keyring).

usage: tests/mail/mail_e2e.py BINARY
"""
import base64
import email
import email.policy
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from ostrel_e2e import Session  # noqa: E402

BINARY = None
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "mail")


def make_pki(folder):
    def sh(cmd):
        subprocess.run(cmd, shell=True, check=True, cwd=folder, capture_output=True)
    sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Ostrel E2E CA'"
       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign")
    sh("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    sh("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
       " -extfile ext.cnf")
    return [os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key")]


def start(args):
    p = subprocess.Popen(["/usr/bin/python3", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    assert line.startswith("PORT "), line
    return p, int(line.split()[1])


def stop(p):
    p.stdin.close()
    p.wait(timeout=10)


class MailInTheWindow(unittest.TestCase):
    def test_account_test_and_send_one_photo(self):
        with tempfile.TemporaryDirectory(prefix="ostrel-e2e-mail-") as tmp:
            ca, cert, key = make_pki(tmp)
            spool = os.path.join(tmp, "spool")
            os.makedirs(spool)
            smtp, smtp_port = start([os.path.join(TOOLS, "smtp_server.py"), "--mode", "starttls", "--cert", cert,
                                     "--key", key, "--auth", "praticien:s3cret", "--spool", spool])
            stub_dir = os.path.join(tmp, "mjml")
            os.makedirs(stub_dir)
            with open(os.path.join(stub_dir, "answer.json"), "w") as f:
                json.dump({"status": 200, "body": json.dumps({"html": "<html>rendu</html>"})}, f)
            mjml, mjml_port = start([os.path.join(TOOLS, "mjml_stub.py"), cert, key, stub_dir])
            env = {"SSL_CERT_FILE": ca, "OSTREL_MJML_ORIGIN": f"https://127.0.0.1:{mjml_port}",
                   "OSTREL_MJML_APP_ID": "e2e-app", "OSTREL_MJML_SECRET_KEY": "e2e-secret",
                   "TMPDIR": tmp}  # the e-mail folder stays inside this test's folder
            try:
                with Session(BINARY, env=env) as s:
                    catalog = os.path.join(s.home, "Catalogue")
                    db = s.ok("catalog_create", {"params": {"path": catalog}})
                    patient = s.ok("patient_create", {"params": {"nom": "Dupont", "prenom": "Jean"}})
                    session = s.ok("session_create", {"params": {"patientId": patient, "title": "Teintes"}})
                    proxy = os.path.join(catalog, "proxy1.jpg")
                    subprocess.run(["convert", "-size", "3000x2000", "gradient:red-blue", proxy], check=True)
                    con = sqlite3.connect(db, timeout=10)
                    con.execute("INSERT INTO photos (id, session_id, original_filename, proxy_path, width, height)"
                                " VALUES ('photo-1', ?, 'IMG_0001.CR3', 'proxy1.jpg', 3000, 2000)", (session,))
                    con.commit()

                    # The account: created, tested, then used.
                    account = s.ok("smtp_config_create", {"input": {
                        "name": "Cabinet", "host": "127.0.0.1", "port": smtp_port, "username": "praticien",
                        "password": "s3cret", "fromName": "Dr Béranger", "fromEmail": "cabinet@dentiste.example",
                        "isDefault": True}})
                    self.assertNotIn("password", account)
                    stored = con.execute("SELECT password FROM smtp_configs WHERE id = ?", (account["id"],)).fetchone()
                    self.assertEqual(stored, (None,))  # nothing to replicate in clear
                    self.assertIs(s.ok("smtp_config_test", {"id": account["id"]}), True)
                    listed = s.ok("smtp_config_list")
                    self.assertEqual([a["isVerified"] for a in listed], [True])

                    prepared = s.ok("prepare_email_photos", {"photoIds": ["photo-1"]})
                    self.assertEqual(prepared[0]["filename"], "IMG_0001.jpg")
                    self.assertTrue(prepared[0]["filePath"].endswith("/photo-1_IMG_0001.jpg"))
                    self.assertTrue(prepared[0]["filePath"].startswith(os.path.join(tmp, "ostrel_email") + "/"))
                    sent = s.ok("smtp_send_email", {"input": {
                        "configId": account["id"], "to": ["Laboratoire Dupré <labo@prothese.example>"],
                        "subject": "Prise de teintes - Jean Dupont", "bodyHtml": "<p>Bonjour,</p>",
                        "attachments": [dict(prepared[0], contentType="image/jpeg")]}})
                    self.assertTrue(sent["success"], sent)
                    self.assertEqual(sent["messageId"], "2.0.0 Ok: queued as OSTREL1")

                    with open(os.path.join(spool, "1.eml"), "rb") as f:
                        msg = email.message_from_binary_file(f, policy=email.policy.default)
                    self.assertEqual(str(msg["To"]), "Laboratoire Dupré <labo@prothese.example>")
                    self.assertEqual(str(msg["From"]), "Dr Béranger <cabinet@dentiste.example>")
                    parts = [p for p in msg.walk() if p.get_content_disposition() == "attachment"]
                    self.assertEqual([p.get_filename() for p in parts], ["IMG_0001.jpg"])
                    jpeg = os.path.join(tmp, "received.jpg")
                    with open(jpeg, "wb") as f:
                        f.write(parts[0].get_payload(decode=True))
                    size = subprocess.run(["identify", "-format", "%w %h", jpeg], check=True, capture_output=True,
                                          text=True).stdout
                    self.assertEqual(size, "2048 1365")

                    # A new password: vault only, to be tested again.
                    self.assertIs(s.ok("smtp_config_update_password", {"id": account["id"], "password": "s3cret"}),
                                  True)
                    self.assertFalse(s.ok("smtp_config_list")[0]["isVerified"])

                    # Templates.
                    self.assertEqual(len(s.ok("template_get_variables")), 6)
                    self.assertEqual(s.ok("template_init_builtins"), 5)
                    self.assertGreaterEqual(len(s.ok("template_list", {"category": "lab"})), 5)
                    self.assertEqual(s.ok("template_get", {"id": "builtin-shade"})["subcategory"], "shade")
                    t = s.ok("template_create", {"input": {"name": "Mien", "subjectTemplate": "S",
                                                           "bodyTemplate": "<p>B</p>"}})
                    self.assertEqual(s.ok("template_update", {"id": t["id"], "input": {
                        "name": "Mien 2", "subjectTemplate": "S", "bodyTemplate": "B"}})["name"], "Mien 2")
                    copy = s.ok("template_duplicate", {"id": t["id"], "newName": "Copie"})
                    self.assertTrue(s.ok("template_delete", {"id": copy["id"]}))

                    # Lab contacts.
                    c = s.ok("lab_contact_create", {"input": {"name": "Labo Nord", "email": "nord@labo.fr"}})
                    self.assertEqual(s.ok("lab_contact_get", {"id": c["id"]})["specialty"], "general")
                    self.assertEqual(s.ok("lab_contact_update", {"id": c["id"], "input": {
                        "name": "Labo Nord", "email": "n@labo.fr", "specialty": "prosthetic"}})["specialty"],
                        "prosthetic")
                    self.assertTrue(s.ok("lab_contact_toggle_favorite", {"id": c["id"], "isFavorite": True}))
                    self.assertEqual([x["name"] for x in s.ok("lab_contact_search", {"query": "nord"})], ["Labo Nord"])
                    self.assertEqual(len(s.ok("lab_contact_list")), 1)
                    self.assertTrue(s.ok("lab_contact_delete", {"id": c["id"]}))

                    # MJML through the loopback stand-in, credentials from the environment.
                    self.assertEqual(s.ok("mjml_convert", {"mjml": "<mjml></mjml>"}), "<html>rendu</html>")
                    self.assertEqual(s.ok("email_to_html", {"bodyText": "Bonjour", "cabinetName": "Cabinet"}),
                                     "<html>rendu</html>")
                    with open(os.path.join(stub_dir, "request.json")) as f:
                        req = json.load(f)
                    self.assertEqual(req["headers"]["Authorization"],
                                     "Basic " + base64.b64encode(b"e2e-app:e2e-secret").decode())

                    # Logo.
                    logo = os.path.join(tmp, "logo.png")
                    subprocess.run(["convert", "-size", "300x150", "xc:#204080", logo], check=True)
                    self.assertEqual(s.ok("extract_logo_colors", {"logoPath": logo}), ["#204080"])
                    self.assertTrue(s.ok("logo_to_base64", {"logoPath": logo, "maxHeight": 50})
                                    .startswith("data:image/png;base64,"))
                    with open(logo, "rb") as f:
                        data = "data:image/png;base64," + base64.b64encode(f.read()).decode()
                    processed = s.ok("process_logo_base64", {"imageBase64": data})
                    self.assertEqual(list(processed.keys()), ["colors", "footerBase64", "coverBase64"])

                    self.assertTrue(s.ok("smtp_config_delete", {"id": account["id"]}))
                    self.assertEqual(s.ok("smtp_config_list"), [])
                    con.close()
            finally:
                stop(smtp)
                stop(mjml)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
