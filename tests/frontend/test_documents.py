#!/usr/bin/env python3
"""Documents in the real window, against loopback peers: the central-service
stand-in (practice record and logo files, bearer token) and an SMTP server
with STARTTLS and AUTH whose certificate comes from a test CA trusted through
a private copy of the system store.

- branding: the practice logo is downloaded, processed and cached in
  pdf_export_settings.json; a second start reuses the cache without a
  download; a third start whose new logo fails keeps the cached branding;
- a clinical case gathered in the composition band from two patients of two
  specialties: no specialty proposed, the confirm button waits for one; the
  case and its photos in catalog.db;
- a composite board of two photos saved from the band (one of them dragged
  there from the grid with the real pointer), with a free text moved, resized
  and restyled with the pointer and its format bar, and the watermark in a
  band of its own: filed in the patient's "Planches patient" session with its
  sources (catalog.db), its JPEG decoded cell by cell, where the text and the
  band should be, nothing left in the temporary folder;
- the identical board saved again: success shown, still one photo filed;
- the patient name on each cell (dragged with the real pointer, one position
  for every cell) and the photos' labels as captions, recoloured through
  their format bar: the saved JPEG holds each colour in the boxes the page
  drew and nowhere else; then the name in the footer, once, in its reserved
  band; their delete buttons switch both off;
- an e-mail account created in the settings, tested with a wrong password
  (error), then with the right one ("Connexion réussie", "Vérifié");
- a lab e-mail from the session screen: contact, template, message filled
  with the patient's name escaped, sent through an account received by sync
  (no password here: the prompt, then the send without going back); the
  message read on the SMTP peer with its JPEG attachments decoded.
"""
import email
import email.policy
import glob
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import viewer_actions as va  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import session_fixture as sf  # noqa: E402

MAIL_TOOLS = os.path.join(HERE, "..", "tools", "mail")
SMTP_USER = "praticien@cabinet.test"
SMTP_PASSWORD = "s3cret-pass"
SYSTEM_STORE = "/etc/ssl/certs/ca-certificates.crt"


def shot(s, name):
    return fe.shot(s, name, "documents")


def make_pki(folder):
    def sh(cmd):
        subprocess.run(cmd, shell=True, check=True, cwd=folder, capture_output=True)
    sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Ostrel Documents CA'"
       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign")
    sh("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    sh("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
       " -extfile ext.cnf")
    # A private copy of the system store with the test CA added: nothing else changes how TLS is checked.
    store = os.path.join(folder, "store.pem")
    with open(store, "wb") as out:
        if os.path.exists(SYSTEM_STORE):
            with open(SYSTEM_STORE, "rb") as f:
                out.write(f.read())
        with open(os.path.join(folder, "ca.pem"), "rb") as f:
            out.write(f.read())
    return store, os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")


def start_smtp(cert, key, spool):
    p = subprocess.Popen(["/usr/bin/python3", os.path.join(MAIL_TOOLS, "smtp_server.py"), "--mode", "starttls",
                          "--cert", cert, "--key", key, "--auth", f"{SMTP_USER}:{SMTP_PASSWORD}", "--spool", spool],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    assert line.startswith("PORT "), line
    return p, int(line.split()[1])


def png(path, colour, size="240x120"):
    subprocess.run(["convert", "-size", size, f"xc:{colour}", path], check=True)
    with open(path, "rb") as f:
        return f.read()


def pixel(path, x, y):
    """(r, g, b) of one pixel, 0..255."""
    out = subprocess.run(["convert", path, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)] %[fx:int(255*p{{{x},{y}}}.g)] "
                          f"%[fx:int(255*p{{{x},{y}}}.b)]", "info:"], check=True, capture_output=True, text=True).stdout
    return tuple(int(v) for v in out.split())


def fraction(path, box, colour, fuzz="25%"):
    """The share of the pixels of box (x, y, w, h) that are of `colour`."""
    x, y, w, h = (int(round(v)) for v in box)
    out = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-fuzz", fuzz, "-fill", "white",
                          "-opaque", colour, "-fill", "black", "+opaque", "white", "-format", "%[fx:mean]", "info:"],
                         check=True, capture_output=True, text=True).stdout
    return float(out)


def brightest(path, box):
    """The largest grey level (0..1) in box (x, y, w, h)."""
    x, y, w, h = (int(round(v)) for v in box)
    out = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "Gray",
                          "-format", "%[fx:maxima]", "info:"], check=True, capture_output=True, text=True).stdout
    return float(out)


def size_of(path):
    w, h = subprocess.run(["identify", "-format", "%w %h", path], check=True, capture_output=True,
                          text=True).stdout.split()
    return int(w), int(h)


def click_button(s, text, scope="body"):
    """Clicks the first enabled button of `scope` whose trimmed text starts with `text`."""
    wait_until(lambda: s.script("return [...document.querySelectorAll(arguments[0] + ' button')]"
                                ".some(b => b.textContent.trim().startsWith(arguments[1]) && !b.disabled)",
                                scope, text), 30, 0.1, what=f"the button {text!r} in {scope}")
    s.script("[...document.querySelectorAll(arguments[0] + ' button')]"
             ".find(b => b.textContent.trim().startsWith(arguments[1]) && !b.disabled).click()", scope, text)


class DocumentsInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-documents-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.mkdtemp(prefix="ostrel-documents-peers-")
        cls.store, cert, key = make_pki(cls.tmp)
        cls.spool = os.path.join(cls.tmp, "spool")
        os.makedirs(cls.spool)
        cls.smtp, cls.smtp_port = start_smtp(cert, key, cls.spool)
        cls.logo = png(os.path.join(cls.tmp, "logo.png"), "#204080")
        cls.mock.cabinet = {"logo": "logo-1.png", "phone": ""}
        cls.mock.assets["/assets/logos/logo-1.png"] = (200, cls.logo, "image/png")
        cls.mock.assets["/assets/cabinets/logo-1.png"] = (200, cls.logo, "image/png")
        # Two photos of one colour each for the first patient, one for the second.
        folder = os.path.join(cls.home, "Appareil")
        os.makedirs(folder)
        cls.red = os.path.join(folder, "IMG_RED.jpg")
        cls.blue = os.path.join(folder, "IMG_BLUE.jpg")
        cls.green = os.path.join(folder, "IMG_GREEN.jpg")
        for path, colour in ((cls.red, "#d01010"), (cls.blue, "#1010d0"), (cls.green, "#10c010")):
            subprocess.run(["convert", "-size", "800x600", f"xc:{colour}", "-quality", "95", path], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.smtp.stdin.close()
        cls.smtp.wait(timeout=10)
        shutil.rmtree(cls.tmp, ignore_errors=True)
        super().tearDownClass()

    def env(self):
        return {"SSL_CERT_FILE": self.store, "TMPDIR": self.tmp}

    def fill(self, s):
        self.pa = s.ok("patient_create", {"params": {"nom": "Durand/..", "prenom": "Léa <b>"}})
        self.pb = s.ok("patient_create", {"params": {"nom": "Petit", "prenom": "Marc"}})
        self.sa = s.ok("session_create", {"params": {"patientId": self.pa, "title": "Teintes", "specialtyId": "ortho"}})
        self.sb = s.ok("session_create", {"params": {"patientId": self.pb, "title": "Implant", "specialtyId": "implanto"}})
        got = s.ok("ingest_import_files", {"paths": [self.red, self.blue], "patientId": self.pa, "sessionId": self.sa})
        self.ids = {x["filename"]: x["id"] for x in got}
        got = s.ok("ingest_import_files", {"paths": [self.green], "patientId": self.pb, "sessionId": self.sb})
        self.ids.update({x["filename"]: x["id"] for x in got})
        # Labels, the captions of the board's cells.
        for name, text in (("IMG_RED.jpg", "Sourire"), ("IMG_BLUE.jpg", "Profil")):
            label = s.ok("custom_label_create", {"labelText": text})
            s.ok("photo_set_label", {"photoId": self.ids[name], "labelId": label if isinstance(label, str) else label["id"]})

    def pdf_settings(self):
        found = glob.glob(os.path.join(self.home, ".config", "**", "pdf_export_settings.json"), recursive=True)
        if not found:
            return None, None
        with open(found[0], encoding="utf-8") as f:
            return json.load(f), os.stat(found[0]).st_mtime_ns

    def logo_requests(self, name):
        """The branding's downloads of a logo (with the bearer token; the profile page's <img> has none)."""
        return [r for r in list(self.mock.requests)
                if r[1].startswith(f"/assets/logos/{name}") and r[2].get("authorization", "").startswith("Bearer ")]

    def band_add(self, s, photo):
        self.band_menu(s, photo, "Ajouter à la composition")
        wait_until(lambda: s.script("return !!document.querySelector(`.case-band-item[data-photo-id='${arguments[0]}']`)",
                                    photo), 10, 0.1, what="the photo in the band")

    def band_menu(self, s, photo, entry):
        s.script("const el = document.querySelector(`.lib-tile .fs-item[data-photo-id='${arguments[0]}']`);"
                 "el.scrollIntoView({block: 'center'}); const r = el.getBoundingClientRect();"
                 "el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,"
                 " clientX: r.left + 20, clientY: r.top + 20}))", photo)
        fd.click_text(s, "[role=menuitem]", entry)

    def drag_to_band(self, s, photo):
        """A grid tile dragged onto the band with the real pointer."""
        pts = s.script("const t = document.querySelector(`.lib-tile .fs-item[data-photo-id='${arguments[0]}']`);"
                       "t.scrollIntoView({block: 'center'}); const a = t.getBoundingClientRect();"
                       "const b = document.querySelector('[data-testid=case-band]').getBoundingClientRect();"
                       "return [[a.left + a.width / 2, a.top + a.height / 2], [a.left + a.width / 2 + 3, a.top + a.height / 2 + 2],"
                       " [b.left + b.width / 2, b.top + b.height / 2]];", photo)
        va.drag_path(s, pts, steps=10)
        wait_until(lambda: s.script("return !!document.querySelector(`.case-band-item[data-photo-id='${arguments[0]}']`)",
                                    photo), 10, 0.1, what="the dragged photo in the band")

    @staticmethod
    def rect(s, css):
        return s.script("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                        "return [r.left, r.top, r.width, r.height];", css)

    @staticmethod
    def open_group(s, group):
        """A toolbar group folded for lack of room is opened (its button), else already shown."""
        s.script("const f = document.querySelector(`.board-fold[data-group=${arguments[0]}]`);"
                 "if (f && !f.querySelector('.board-fold-panel')) f.querySelector('button').click();", group)

    @staticmethod
    def close_group(s, group):
        s.script("const f = document.querySelector(`.board-fold[data-group=${arguments[0]}]`);"
                 "if (f && f.querySelector('.board-fold-panel')) f.querySelector('button').click();", group)

    def edit_board_text(self, s):
        """A free text added, moved near the top-left corner, resized, written and styled; answers its box
        (board fractions)."""
        self.open_group(s, "text")
        click_button(s, "Ajouter un texte", "[data-testid=board-view]")
        wait_until(lambda: s.script("return document.querySelectorAll('.board-text').length") == 1, 10, 0.1,
                   what="the new text")
        self.close_group(s, "text")
        cx, cy, cw, ch = self.rect(s, "[data-testid=board-canvas]")
        tx, ty, tw, th = self.rect(s, ".board-text")
        self.assertAlmostEqual((tx - cx) / cw, 0.3, delta=0.01)
        self.assertAlmostEqual((ty - cy) / ch, 0.44, delta=0.01)
        # Moved by its middle to 5 % / 8 % of the board, then its corner pulled by 10 % × 6 %.
        va.drag_path(s, [(tx + tw / 2, ty + th / 2), (cx + 0.05 * cw + tw / 2, cy + 0.08 * ch + th / 2)], steps=10)
        wait_until(lambda: abs(self.rect(s, ".board-text")[0] - (cx + 0.05 * cw)) < 0.01 * cw, 10, 0.1,
                   what="the text moved")
        hx, hy, hw, hh = self.rect(s, ".board-text-handle")
        va.drag_path(s, [(hx + hw / 2, hy + hh / 2), (hx + hw / 2 + 0.1 * cw, hy + hh / 2 + 0.06 * ch)], steps=10)
        box = s.script("const e = document.querySelector('.board-text').style;"
                       "return [e.left, e.top, e.width, e.height].map(v => parseFloat(v) / 100);")
        for got, want in zip(box, (0.05, 0.08, 0.5, 0.18)):
            self.assertAlmostEqual(got, want, delta=0.015, msg=box)
        # The format bar: colour and size; the text written by double click.
        s.set_value("[aria-label='Couleur du texte']", "#ffff00")
        s.set_value("[aria-label='Taille du texte']", "12")
        s.script("document.querySelector('.board-text').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))")
        s.set_value(".board-text-input", "AVANT")
        s.script("document.querySelector('.board-text-input').dispatchEvent("
                 "new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}))")
        wait_until(lambda: s.script("return document.querySelector('.board-text-value')?.textContent") == "AVANT",
                   10, 0.1, what="the text written")
        return box

    def board_rows(self):
        """The photos of the first patient's "Planches patient" session, oldest first."""
        with self.db() as db:
            return db.execute("SELECT p.id, p.raw_path, p.composition_sources FROM photos p JOIN sessions s"
                              " ON s.id = p.session_id WHERE s.patient_id = ? AND s.title = 'Planches patient'"
                              " AND s.deleted_at IS NULL ORDER BY p.created_at, p.rowid", (self.pa,)).fetchall()

    def board_file(self, row):
        return row[1] if os.path.isabs(row[1]) else os.path.join(self.catalog, row[1])

    @staticmethod
    def save_board(s):
        """"Enregistrer la planche", then the banner of this save: (text, is an error)."""
        s.script("const b = document.querySelector('.board-banner'); if (b) b.dataset.seen = '1';")
        click_button(s, "Enregistrer la planche", "[data-testid=board-view]")
        wait_until(lambda: s.script("const b = document.querySelector('.board-banner');"
                                    "return !!b && !b.dataset.seen"), 90, 0.2, what="the banner of the save")
        return s.script("const b = document.querySelector('.board-banner');"
                        "return [b.textContent, b.classList.contains('error')];")

    @staticmethod
    def auto_boxes(s, kind):
        """The boxes (board fractions) of the names or captions the page draws."""
        return s.script("return [...document.querySelectorAll(`.board-auto[data-auto=${arguments[0]}]`)]"
                        ".map(e => ['left', 'top', 'width', 'height'].map(k => parseFloat(e.style[k]) / 100));", kind)

    @staticmethod
    def select_auto(s, kind):
        """A press on the first name or caption: its format bar."""
        s.script("document.querySelector(`.board-auto[data-auto=${arguments[0]}] .board-auto-value`)"
                 ".dispatchEvent(new PointerEvent('pointerdown', {bubbles: true, button: 0, pointerId: 1}))", kind)
        wait_until(lambda: s.script("return !!document.querySelector(`.board-auto[data-auto=${arguments[0]}]"
                                    " .board-text-bar`)", kind), 10, 0.1, what=f"the format bar of the {kind}")

    def assert_drawn_in(self, path, boxes, colour):
        """Text of `colour` drawn in each box (board fractions), and nowhere else."""
        w, h = size_of(path)
        overall = fraction(path, (0, 0, w, h), colour) * w * h
        inside = 0
        for bx, by, bw, bh in boxes:
            px = (bx * w, by * h, bw * w, bh * h)
            here = fraction(path, px, colour) * px[2] * px[3]
            self.assertGreater(here, 0.003 * px[2] * px[3], (colour, boxes))
            inside += here
        self.assertGreater(inside, 0.97 * overall, (colour, boxes))

    @staticmethod
    def go_home(s, p):
        """Back to the patients: the session screen's back button, else the top bar's."""
        s.script("(document.querySelector('button[aria-label=\"Retour à la liste des séances\"]')"
                 " || document.querySelector('button[aria-label=Retour]')).click()")
        p.wait_text("Gestion des patients", 30)

    def test_documents(self):
        with Session(fe.BINARY, home=self.home, env=self.env()) as s:
            p = fe.Page(s)
            fd.sign_in_new_catalog(p, self.catalog, lambda: self.fill(s))
            red, blue, green = self.ids["IMG_RED.jpg"], self.ids["IMG_BLUE.jpg"], self.ids["IMG_GREEN.jpg"]

            with self.subTest("branding downloaded, processed and cached"):
                wait_until(lambda: (self.pdf_settings()[0] or {}).get("logoPath") == "logo-1.png", 30, 0.2,
                           what="the branding cached in pdf_export_settings.json")
                cached, _ = self.pdf_settings()
                self.assertEqual(cached["cabinetName"], "Cabinet du Parc")
                self.assertEqual(cached["practitionerName"], "Dr. Zoé Martin")
                self.assertEqual(cached["titleTemplate"], "Compte-rendu de traitement")
                self.assertEqual(cached["colorPalette"][0].lower(), "#204080")
                self.assertTrue(cached["logoBase64"].startswith("data:image/"))
                self.assertTrue(cached["logoCoverBase64"].startswith("data:image/"))
                reqs = self.logo_requests("logo-1.png")
                self.assertEqual(len(reqs), 1, reqs)
                self.assertRegex(reqs[0][1], r"^/assets/logos/logo-1\.png\?t=\d{13}$")
                self.assertTrue(reqs[0][2].get("authorization", "").startswith("Bearer "))
                # The home page's head shows the practice's logo beside its name.
                wait_until(lambda: s.script("const i = document.querySelector('[data-testid=practice-logo]');"
                                            "return !!i && i.complete && i.naturalWidth > 0 && i.getAttribute('src') === arguments[0]"
                                            " && i.getBoundingClientRect().height > 0", cached["logoCoverBase64"]),
                           20, 0.2, what="the practice's logo in the home page's head")
                self.assertEqual(s.script("return document.querySelector('[data-testid=practice-name]').textContent"),
                                 "Cabinet du Parc")

            lib_ready = lambda: s.script("return document.querySelectorAll('.lib-tile .fs-item[data-photo-id]').length") >= 3  # noqa: E731
            with self.subTest("a clinical case from two specialties"):
                p.click_button("Ouvrir la bibliothèque")
                wait_until(lib_ready, 40, 0.2, what="the library's three tiles")
                self.band_add(s, red)
                self.band_add(s, green)
                self.band_menu(s, red, "Retirer de la composition")  # the menu toggles a photo of the band
                wait_until(lambda: s.script("return document.querySelectorAll('.case-band-item').length") == 1, 10,
                           0.1, what="the toggled photo removed")
                self.band_add(s, red)
                self.assertEqual(s.script("return [...document.querySelectorAll('.case-band-item')]"
                                          ".map(e => e.dataset.photoId)"), [green, red])
                click_button(s, "Créer un cas", "[data-testid=case-band]")
                p.wait_text("Nouveau cas clinique")
                p.wait_text("2 photos sélectionnées")
                time.sleep(0.5)  # the specialty proposal has had its answer
                self.assertTrue(s.script("return document.querySelector('[data-testid=case-confirm]').disabled"))
                s.set_value("#case-title", "Avant / après implant")
                fd.click_text(s, ".spec-chip", "Prothèse")
                wait_until(lambda: not s.script("return document.querySelector('[data-testid=case-confirm]').disabled"),
                           10, 0.1, what="the confirm button enabled")
                shot(s, "01-case-dialog")
                s.script("document.querySelector('[data-testid=case-confirm]').click()")
                p.wait_text("Cas clinique « Avant / après implant » créé")
                wait_until(lambda: s.script("return document.querySelectorAll('.case-band-item').length") == 0, 10,
                           0.1, what="the band emptied")
                with self.db() as db:
                    case = db.execute("SELECT specialty_id, photo_ids FROM clinical_cases WHERE title = ?",
                                      ("Avant / après implant",)).fetchone()
                self.assertIsNotNone(case)
                self.assertEqual(case[0], "proth")
                self.assertEqual(json.loads(case[1]), [green, red])

            with self.subTest("a board saved, filed and decoded cell by cell"):
                self.band_add(s, red)
                self.drag_to_band(s, blue)
                click_button(s, "Planche", "[data-testid=case-band]")
                # The export screen, in board mode, with the band's photos.
                wait_until(lambda: s.script("return document.querySelector('[data-testid=export-page]')?.dataset.mode")
                           == "planche", 30, 0.1, what="the export screen in board mode")
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=board-view]')"), 20, 0.1,
                           what="the board editor")
                click_button(s, "Placer automatiquement", "[data-testid=board-view]")
                wait_until(lambda: s.script("return [...document.querySelectorAll('.board-cell')]"
                                            ".map(c => c.dataset.photoId)") == [red, blue], 10, 0.1,
                           what="both cells filled in order")
                wait_until(lambda: s.script("return [...document.querySelectorAll('.board-cell img')]"
                                            ".every(i => i.style.opacity === '1' && i.complete)"), 40, 0.2,
                           what="the cells' developed previews")
                text_box = self.edit_board_text(s)
                self.open_group(s, "look")
                s.script("document.querySelector('input[aria-label=Filigrane]').click()")
                self.close_group(s, "look")
                wait_until(lambda: s.script("return !!document.querySelector('.board-band')"
                                            " && !!document.querySelector('[data-testid=board-watermark]')"), 10, 0.1,
                           what="the watermark's band on the page")
                shot(s, "02-board")
                click_button(s, "Enregistrer la planche", "[data-testid=board-view]")
                p.wait_text("Planche enregistrée dans la séance « Planches patient »", 90)
                with self.db() as db:
                    spec = db.execute("SELECT id FROM specialities WHERE label = 'Planches patient'").fetchone()
                    self.assertIsNotNone(spec)
                    sess = db.execute("SELECT id, specialty_id FROM sessions WHERE patient_id = ? AND title = ?"
                                      " AND deleted_at IS NULL", (self.pa, "Planches patient")).fetchall()
                    self.assertEqual(len(sess), 1)
                    self.assertEqual(sess[0][1], spec[0])
                    rows = db.execute("SELECT id, raw_path, original_filename, composition_sources FROM photos"
                                      " WHERE session_id = ?", (sess[0][0],)).fetchall()
                self.assertEqual(len(rows), 1, rows)
                _, raw, original, sources = rows[0]
                self.assertEqual(json.loads(sources), [red, blue])
                # The hostile patient name stays one file name.
                self.assertRegex(original, r"^Planche-Léa_<b>_Durand_\.\.-\d{2}-\d{2}-\d{4}_\d{2}-\d{2}-\d{2}\.jpg$"
                                 .replace("<", "_").replace(">", "_"))
                path = raw if os.path.isabs(raw) else os.path.join(self.catalog, raw)
                self.assertTrue(os.path.isfile(path), path)
                w, h = size_of(path)
                # 1 × 2 cells, each photo contained in its half: the centre of each half is its photo's colour,
                # the board's black above and below the letterboxed photos.
                left, right = pixel(path, w // 4, h // 2), pixel(path, 3 * w // 4, h // 2)
                self.assertTrue(left[0] > 150 and left[1] < 80 and left[2] < 80, left)
                self.assertTrue(right[2] > 150 and right[0] < 80 and right[1] < 80, right)
                # The watermark's band at the foot (its text, bottom right): the cells end above it, and the
                # photos, contained in the shorter cells, start higher than they would without it.
                margin = max(2, round(0.02 * w))
                band = min(round(0.4 * h), round(max(6, w * 24 / 1000)) + 2 * margin)
                cell_w, cell_h = w / 2, h - band
                photo_h = min(cell_h, cell_w * 600 / 800)
                top = (cell_h - photo_h) / 2
                self.assertTrue(pixel(path, w // 4, int(top) + 4)[0] > 150, (top, pixel(path, w // 4, int(top) + 4)))
                self.assertEqual(fraction(path, (0, cell_h + 2, w, band - 2), "#d01010"), 0.0)
                self.assertEqual(fraction(path, (0, cell_h + 2, w, band - 2), "#1010d0"), 0.0)
                self.assertGreater(brightest(path, (w * 0.6, cell_h + 2, w * 0.4 - 1, band - 3)), 0.25)
                self.assertLess(brightest(path, (0, cell_h + 2, w * 0.3, band - 3)), 0.1)
                # The yellow text drawn where it was moved and sized, and nowhere else.
                x, y, tw, th = text_box[0] * w, text_box[1] * h, text_box[2] * w, text_box[3] * h
                inside = fraction(path, (x, y, tw, th), "#ffff00") * tw * th
                overall = fraction(path, (0, 0, w, h), "#ffff00") * w * h
                self.assertGreater(inside, 0.01 * tw * th)
                self.assertGreater(inside, 0.97 * overall)
                temp = glob.glob(os.path.join(self.home, "**", "planches-temp", "*"), recursive=True)
                self.assertEqual(temp, [])

            with self.subTest("the identical board saved again: filed once, success shown"):
                first = self.board_rows()
                self.assertEqual(len(first), 1)
                text, error = self.save_board(s)
                self.assertEqual((text, error), ("Planche enregistrée dans la séance « Planches patient »", False))
                self.assertEqual(self.board_rows(), first)
                self.assertEqual(glob.glob(os.path.join(self.home, "**", "planches-temp", "*"), recursive=True), [])

            with self.subTest("patient names on each cell dragged, captions, then the names in the footer"):
                self.open_group(s, "look")
                s.script("document.querySelector('input[aria-label=Filigrane]').click()")
                self.close_group(s, "look")
                self.open_group(s, "text")
                s.script("document.querySelector('input[aria-label=\"Nom du patient\"]').click()")
                s.script("document.querySelector('input[aria-label=\"Nom des images\"]').click()")
                self.close_group(s, "text")
                wait_until(lambda: s.script("return [...document.querySelectorAll('.board-auto')]"
                                            ".map(e => e.dataset.auto + ':' + e.textContent)")
                           == ["name:Léa <b> Durand/..", "name:Léa <b> Durand/..", "caption:Sourire", "caption:Profil"],
                           10, 0.1, what="a name on each cell and both captions")
                # The second cell's name (the first is under the free text) dragged with the real pointer,
                # down by 45 % of the cell: both move.
                cx, cy, cw, ch = self.rect(s, ".board-cell[data-slot='1']")
                nx, ny, nw, nh = self.rect(s, ".board-auto[data-auto=name][data-slot='1'] .board-auto-value")
                before = self.auto_boxes(s, "name")
                va.drag_path(s, [(nx + nw / 2, ny + nh / 2), (nx + nw / 2 + 3, ny + nh / 2 + 3),
                                 (nx + nw / 2, ny + nh / 2 + 0.45 * ch)], steps=10)
                cell_h = before[0][3] / 0.12  # the name's box is 0.12 of its cell
                wait_until(lambda: abs(self.auto_boxes(s, "name")[0][1] - (before[0][1] + 0.45 * cell_h)) < 0.02,
                           10, 0.1, what="the name dragged")
                names = self.auto_boxes(s, "name")
                self.assertAlmostEqual(names[1][1], names[0][1], delta=0.002)
                self.assertAlmostEqual(names[1][0] - names[0][0], 0.5, delta=0.01)
                # Its format bar (the press selected it), then the caption's.
                wait_until(lambda: s.script("return !!document.querySelector('.board-auto[data-auto=name][data-slot=\"1\"]"
                                            " .board-text-bar')"), 10, 0.1, what="the name's format bar")
                s.set_value(".board-auto[data-auto=name] [aria-label='Couleur du texte']", "#00ff00")
                self.select_auto(s, "caption")
                s.set_value(".board-auto[data-auto=caption] [aria-label='Couleur du texte']", "#ff00ff")
                wait_until(lambda: s.script("return [...document.querySelectorAll('.board-auto')].map(e => e.style.color)")
                           == ["rgb(0, 255, 0)"] * 2 + ["rgb(255, 0, 255)"] * 2, 10, 0.1, what="the colours chosen")
                names, captions = self.auto_boxes(s, "name"), self.auto_boxes(s, "caption")
                shot(s, "02b-board-names")
                text, error = self.save_board(s)
                self.assertEqual((text, error), ("Planche enregistrée dans la séance « Planches patient »", False))
                rows = self.board_rows()
                self.assertEqual(len(rows), 2)
                self.assertEqual(json.loads(rows[1][2]), [red, blue])
                path = self.board_file(rows[1])
                self.assert_drawn_in(path, names, "#00ff00")
                self.assert_drawn_in(path, captions, "#ff00ff")
                # The caption band is the captions' background (black), never the photo.
                w, h = size_of(path)
                for bx, by, bw, bh in captions:
                    self.assertEqual(fraction(path, (bx * w, by * h + 1, bw * w, bh * h - 2), "#d01010"), 0.0)

                # The names in the footer, once: the band reserved at the foot, the name on its left 60 %.
                self.open_group(s, "text")
                s.set_value("select[aria-label='Sur la planche']", "footer")
                self.close_group(s, "text")
                wait_until(lambda: s.script("return [...document.querySelectorAll('.board-auto[data-auto=name]')]"
                                            ".map(e => e.textContent)") == ["Léa <b> Durand/.."], 10, 0.1,
                           what="the name in the footer")
                footer = self.auto_boxes(s, "name")
                self.assertAlmostEqual(footer[0][0], 0.02, delta=0.002)
                self.assertAlmostEqual(footer[0][2], 0.6, delta=0.002)
                self.assertAlmostEqual(footer[0][1] + footer[0][3], 1.0, delta=0.002)
                text, error = self.save_board(s)
                self.assertEqual((text, error), ("Planche enregistrée dans la séance « Planches patient »", False))
                rows = self.board_rows()
                self.assertEqual(len(rows), 3)
                path = self.board_file(rows[2])
                w, h = size_of(path)
                band = round(0.07 * min(w, h) * 0.6 * 2.2)
                self.assertAlmostEqual(footer[0][3] * h, band, delta=1.5)
                self.assert_drawn_in(path, footer, "#00ff00")
                for colour in ("#d01010", "#1010d0"):
                    self.assertEqual(fraction(path, (0, h - band + 1, w, band - 1), colour), 0.0)
                shot(s, "02c-board-footer")

                # Their delete buttons switch both off.
                self.select_auto(s, "name")
                s.script("document.querySelector('button[title=\"Ne plus afficher le nom du patient\"]').click()")
                self.select_auto(s, "caption")
                s.script("document.querySelector('button[title=\"Ne plus afficher le nom des images\"]').click()")
                wait_until(lambda: s.script("return document.querySelectorAll('.board-auto').length") == 0, 10, 0.1,
                           what="names and captions off")
                self.open_group(s, "text")
                self.assertEqual(s.script("return ['Nom du patient', 'Nom des images'].map(l =>"
                                          " document.querySelector(`input[aria-label=\"${l}\"]`).checked)"), [False, False])
                self.close_group(s, "text")
                click_button(s, "Fermer", "[data-testid=board-view]")
                click_button(s, "Retour", ".exp-toolbar")
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=case-band]')"), 30, 0.1,
                           what="back on the library with its band")

            with self.subTest("a case edited from the home page"):
                self.go_home(s, p)
                self.assertEqual(s.script("return document.querySelector('[data-testid=practice-name]').textContent"),
                                 "Cabinet du Parc")
                fd.click_text(s, "button.small", "Cas cliniques")  # the third column's clinical cases
                wait_until(lambda: s.script("return !!document.querySelector('button[title=\"Modifier le cas clinique\"]')"),
                           20, 0.2, what="the case on the home page")
                s.script("document.querySelector('button[title=\"Modifier le cas clinique\"]').click()")
                # The band still holds the board's photos: replacing them is asked first.
                p.wait_text("elles seront remplacées par celles du cas")
                p.click_button("Remplacer")
                p.wait_text("Modification du cas", 30)
                wait_until(lambda: s.script("return [...document.querySelectorAll('.case-band-item')]"
                                            ".map(e => e.dataset.photoId)") == [green, red], 20, 0.1,
                           what="the case's photos in the band, in case order")
                s.script("document.querySelector(`.case-band-item[data-photo-id='${arguments[0]}'] .rm`).click()", green)
                click_button(s, "Enregistrer le cas", "[data-testid=case-band]")
                p.wait_text("Modifier le cas clinique")
                p.wait_text("1 photo dans le cas")
                s.script("document.querySelector('[data-testid=case-confirm]').click()")
                p.wait_text("Cas clinique « Avant / après implant » modifié")
                p.wait_text("Espace de composition")
                with self.db() as db:
                    case = db.execute("SELECT specialty_id, photo_ids FROM clinical_cases").fetchall()
                self.assertEqual([(c[0], json.loads(c[1])) for c in case], [("proth", [red])])
                shot(s, "03-case-edited")
                self.go_home(s, p)

            with self.subTest("an e-mail account tested wrong, then right"):
                fd.menu(s, p, "Profil")
                p.wait_text("Profil et paramètres")
                fd.click_text(s, "[role=tab]", "Paramètres")
                fd.click_text(s, ".settings-nav button", "E-mail et labo")
                p.wait_text("Aucune configuration email")
                click_button(s, "Ajouter un compte email", ".mail-pane")
                click_button(s, "Personnalisé", ".mail-pane")
                s.set_value("#mail-address", SMTP_USER)
                s.set_value("#mail-profile", "manual")
                s.set_value("#mail-host", "127.0.0.1")
                s.set_value("#mail-port", str(self.smtp_port))
                s.set_value("#mail-password", "faux")
                s.set_value("#mail-name", "Cabinet")
                click_button(s, "Enregistrer", ".mail-pane form")
                wait_until(lambda: s.script("return !!document.querySelector('.mail-pane .account')"), 20, 0.1,
                           what="the account listed")
                p.wait_text("Non testé")
                click_button(s, "Tester la connexion", ".mail-pane .account")
                wait_until(lambda: s.script("const e = document.querySelector('[data-testid=smtp-status]');"
                                            "return !!e && e.className === 'form-error'"), 40, 0.2,
                           what="the failed test")
                shot(s, "04-account-wrong")
                click_button(s, "Modifier le mot de passe", ".mail-pane .account")
                s.set_value("[aria-label='Nouveau mot de passe']", SMTP_PASSWORD)
                click_button(s, "Confirmer", ".mail-pane .account")
                p.wait_text("Mot de passe mis à jour")
                click_button(s, "Tester la connexion", ".mail-pane .account")
                p.wait_text("Connexion réussie", 40)
                p.wait_text("Vérifié")
                with self.db() as db:
                    row = db.execute("SELECT username, host, port, use_starttls, use_tls, is_verified FROM smtp_configs"
                                     ).fetchall()
                self.assertEqual(row, [(SMTP_USER, "127.0.0.1", self.smtp_port, 1, 0, 1)])
                shot(s, "05-account-right")

            with self.subTest("a lab e-mail through an account received by sync"):
                # The account of another workstation, as sync writes it: a row, no password here.
                with sqlite3.connect(os.path.join(self.catalog, "catalog.db"), timeout=10) as db:
                    db.execute("UPDATE smtp_configs SET is_default = 0")
                    db.execute("INSERT INTO smtp_configs (id, name, preset, host, port, username, use_tls, use_starttls,"
                               " from_name, from_email, is_default, is_verified) VALUES ('synced-1', 'Accueil', 'custom',"
                               " '127.0.0.1', ?, ?, 0, 1, 'Cabinet du Parc', ?, 1, 1)",
                               (self.smtp_port, SMTP_USER, SMTP_USER))
                # Back to the patients, then the first patient's session.
                self.go_home(s, p)
                self.patient = self.pa
                self.open_patient_session(s, p, "Teintes")
                # Both photos of the session selected (Ctrl+click in the strip): "Partager (2)".
                wait_until(lambda: s.script("return document.querySelectorAll('.fs-item[data-photo-id]').length") == 2,
                           30, 0.2, what="the session's two photos in the strip")
                current = s.script("return document.querySelector('.fs-item.fs-current')?.dataset.photoId")
                other = blue if current == red else red
                s.script("document.querySelector(`.fs-item[data-photo-id='${arguments[0]}']`).dispatchEvent("
                         "new MouseEvent('click', {bubbles: true, cancelable: true, button: 0, ctrlKey: true}))", other)
                wait_until(lambda: "Partager (2)" in s.script("return document.querySelector('.se-share').textContent"),
                           10, 0.1, what="two photos to share")
                s.script("document.querySelector('.se-share').click()")
                fd.click_text(s, "[role=menuitem]", "Envoyer au laboratoire")
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=lab-panel]')"), 10, 0.1,
                           what="the lab panel")
                click_button(s, "Nouveau", "[data-testid=lab-panel]")
                s.set_value("[aria-label='Nouveau contact'] label:nth-of-type(1) input", "Labo Céram")
                s.set_value("[aria-label='Nouveau contact'] label:nth-of-type(2) input", "labo@ceram.test")
                click_button(s, "Enregistrer", "[aria-label='Nouveau contact']")
                fd.click_text(s, ".lab-card", "Labo Céram")
                click_button(s, "Suivant", "[data-testid=lab-panel]")
                click_button(s, "Nouveau template", "[data-testid=lab-panel]")
                form = "[aria-label='Nouveau template']"
                s.set_value(f"{form} label:nth-of-type(1) input", "Teinte")
                s.set_value(f"{form} label:nth-of-type(2) input", "Prise de teinte")
                s.set_value(f"{form} label:nth-of-type(3) input", "Teinte - {{patient_name}}")
                # The body: the default one, a line naming the patient added in front.
                s.script("const ed = document.querySelector(arguments[0] + ' .lab-editor');"
                         "ed.innerHTML = '<p>Patient : {{patient_name}}</p>' + ed.innerHTML;"
                         "ed.dispatchEvent(new InputEvent('input', {bubbles: true}));", form)
                click_button(s, "Enregistrer", form)
                wait_until(lambda: s.script("return !!document.querySelector('.lab-card.selected[data-template-id]')"),
                           20, 0.1, what="the saved template selected")
                click_button(s, "Suivant", "[data-testid=lab-panel]")
                subject = lambda: s.script("return document.querySelector('[aria-label=Sujet]')?.value")  # noqa: E731
                try:
                    wait_until(lambda: subject() == "Teinte - Durand/.. Léa <b>", 20, 0.1, what="the subject filled")
                except TimeoutError:
                    raise AssertionError(f"the subject reads {subject()!r}") from None
                body = s.script("return document.querySelector('[data-testid=lab-panel] .lab-editor').innerHTML")
                self.assertIn("Patient : Durand/.. Léa &lt;b&gt;", body)
                self.assertIn("Zoé Martin", body)
                self.assertIn('<img src="data:image/', body)
                click_button(s, "Envoyer", "[data-testid=lab-panel] .lab-foot")
                wait_until(lambda: s.script("return !!document.querySelector('#lab-password')"), 60, 0.2,
                           what="the password prompt")
                p.wait_text(f"Mot de passe SMTP pour {SMTP_USER}")
                p.wait_text("Le mot de passe de ce compte email n'est pas enregistré sur ce poste.")
                self.assertNotIn("[PASSWORD_MISSING]", p.text())
                shot(s, "06-password-prompt")
                s.set_value("#lab-password", SMTP_PASSWORD)
                click_button(s, "Enregistrer et envoyer", "[data-testid=lab-panel]")
                p.wait_text("Email envoyé avec succès !", 90)
                p.wait_text("2 photos envoyées à Labo Céram")
                shot(s, "07-sent")

                wait_until(lambda: os.path.exists(os.path.join(self.spool, "1.eml")), 20, 0.1, what="the message")
                with open(os.path.join(self.spool, "1.eml"), "rb") as f:
                    msg = email.message_from_binary_file(f, policy=email.policy.default)
                with open(os.path.join(self.spool, "1.json")) as f:
                    envelope = json.load(f)
                self.assertEqual(envelope["rcpt_tos"], ["labo@ceram.test"])
                self.assertEqual(envelope["login"], SMTP_USER)
                self.assertEqual(str(msg["Subject"]), "Teinte - Durand/.. Léa <b>")
                html = msg.get_body(("html",)).get_content()
                self.assertIn("Durand/.. Léa &lt;b&gt;", html)
                self.assertNotIn("Léa <b>", html)
                self.assertIn("font-family: Arial, sans-serif", html)
                parts = [x for x in msg.walk() if x.get_content_disposition() == "attachment"]
                self.assertEqual(sorted(x.get_filename() for x in parts), ["IMG_BLUE.jpg", "IMG_RED.jpg"])
                for x in parts:
                    out = os.path.join(self.tmp, "got-" + x.get_filename())
                    with open(out, "wb") as f:
                        f.write(x.get_payload(decode=True))
                    self.assertEqual(size_of(out), (800, 600))
                    r, g, b = pixel(out, 400, 300)
                    self.assertTrue((r > 150) if "RED" in out else (b > 150), (out, r, g, b))

            log = s.log_text()
            self.assertNotIn(SMTP_PASSWORD, log)
            for fault in sf.LOG_FAULTS:
                self.assertNotIn(fault, log)

        with self.subTest("a second start reuses the cached branding"):
            before, stamp = self.pdf_settings()
            with Session(fe.BINARY, home=self.home, env=self.env()) as s:
                p = fe.Page(s)
                p.wait_text("Gestion des patients", 60)
                wait_until(lambda: any(r[1].startswith("/api/cabinets/C-1") for r in self.mock.requests[-40:]), 30, 0.2,
                           what="the practice record asked again")
                s.wait_log("[Branding] Logo inchangé")
            self.assertEqual(len(self.logo_requests("logo-1.png")), 1, self.logo_requests("logo-1.png"))
            after, stamp2 = self.pdf_settings()
            self.assertEqual((after, stamp2), (before, stamp))

        with self.subTest("a new logo that fails keeps the cached branding"):
            self.mock.cabinet = {"logo": "logo-2.png"}
            self.mock.assets["/assets/logos/logo-2.png"] = (500, b"", "text/plain")
            with Session(fe.BINARY, home=self.home, env=self.env()) as s:
                p = fe.Page(s)
                p.wait_text("Gestion des patients", 60)
                wait_until(lambda: self.logo_requests("logo-2.png"), 30, 0.2, what="the new logo asked")
                s.wait_log("[Branding] Logo indisponible, branding du cache")
            after, stamp3 = self.pdf_settings()
            self.assertEqual((after, stamp3), (before, stamp))


if __name__ == "__main__":
    missing = [t for t in ("convert", "identify", "openssl", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if subprocess.run(["/usr/bin/python3", "-c", "import aiosmtpd"], capture_output=True).returncode != 0:
        missing.append("python3-aiosmtpd")  # the SMTP peer runs on the system's Python
    if missing:
        print("test_documents: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
