"""What the session screen's e2e tests share: a temporary home that talks to
a mock central service, a patient's session filled with imported photos,
opening it the way a user does, catalog.db reads and the clean-log check."""
import hashlib
import os
import shutil
import sqlite3
import subprocess
import tempfile

from ostrel_e2e import wait_until
import test_frontend as fe
import test_frontdesk as fd
import test_session_editor as se
import pointer

LOG_FAULTS = ("[unhandledrejection]", "[window.onerror]")


class CatalogHome:
    """Mixin for a unittest.TestCase: a mock central service without terms to
    accept and a temporary home pointed at it, whose catalog is cls.catalog.
    Subclasses set HOME_PREFIX and add their files after super().setUpClass()."""

    HOME_PREFIX = "ostrel-home-"

    @classmethod
    def setUpClass(cls):
        cls.mock = fd.mock_without_terms()
        cls.home = tempfile.mkdtemp(prefix=cls.HOME_PREFIX)
        fe.write_central_override(cls.home, cls.mock.url)
        cls.catalog = os.path.join(cls.home, "Cabinet", "Catalogue")

    @classmethod
    def tearDownClass(cls):
        cls.mock.stop()
        if not os.environ.get("OSTREL_E2E_KEEP_HOME"):
            shutil.rmtree(cls.home, ignore_errors=True)

    def create_session(self, s, patient, title):
        """A patient (nom, prénom) and an "ortho" session titled `title`, by command."""
        nom, prenom = patient
        self.patient = s.ok("patient_create", {"params": {"nom": nom, "prenom": prenom}})
        self.session = s.ok("session_create", {"params": {"patientId": self.patient, "title": title,
                                                          "specialtyId": "ortho"}})

    def create_session_with_photos(self, s, patient, title, files):
        """create_session, then `files` imported into it; their ids by file name."""
        self.create_session(s, patient, title)
        imported = s.ok("ingest_import_files", {"paths": files, "patientId": self.patient,
                                                 "sessionId": self.session})
        self.assertEqual(len(imported), len(files), imported)
        return {x["filename"]: x["id"] for x in imported}

    def create_board(self, s, title, board_file, sources):
        """A session `title` of the patient holding the composite board `board_file` made of the photos
        `sources`, by command (as an export files it); the session's id and the board's."""
        boards = s.ok("session_create", {"params": {"patientId": self.patient, "title": title, "specialtyId": "ortho"}})
        board = s.ok("ingest_import_files", {"paths": [board_file], "patientId": self.patient, "sessionId": boards,
                                              "acquisitionMethod": "export"})[0]["id"]
        s.ok("photo_set_composition_sources", {"photoId": board, "sources": sources})
        return boards, board

    def open_patient_session(self, s, p, title, photo=None):
        """From the patients list: the patient's row, then its session `title`;
        with `photo`, until that photo is the current one and drawn."""
        fe.FirstRunAndDeepLink.click_css(s, f".patient-row[data-patient-id='{self.patient}']")
        p.wait_text(title)
        se.open_session(s, p, title)
        if photo is not None:
            ed = se.Screen(s)
            ed.wait_current(photo)
            ed.wait_drawn(photo, timeout=40)

    def db(self):
        """A read-only connection to the home's catalog.db (the caller closes it)."""
        return sqlite3.connect(f"file:{os.path.join(self.catalog, 'catalog.db')}?mode=ro", uri=True, timeout=10)

    def open_capture_tab(self, s):
        """The session screen's Capture tab: photos arriving during the session are added to the strip."""
        s.script("[...document.querySelectorAll('[role=tab]')].find(b => b.textContent.trim() === 'Capture').click()")
        wait_until(lambda: s.script("const t = [...document.querySelectorAll('[role=tab]')]"
                                    ".find(b => b.textContent.trim() === 'Capture');"
                                    "return !!t && t.getAttribute('aria-selected') === 'true'"), 10, 0.1,
                   what="the Capture tab selected")

    def query(self, sql, *args):
        """Rows of a read-only query on the home's catalog.db."""
        return query_catalog(self.catalog, sql, *args)

    def assert_clean_log(self, text, *also_absent):
        """No unhandled promise rejection nor window error (nor any of `also_absent`) in the log text."""
        for line in LOG_FAULTS + also_absent:
            self.assertNotIn(line, text)


class RedAndBlueOnABoard(CatalogHome):
    """CatalogHome whose patient ("Roux", "Camille") has a session "Teintes" of a red and a blue photo
    (self.ids by file name), for the tests of composite boards; band_add puts a photo of the library in
    its composition band through the photo's menu, with the pointer."""

    PATIENT = ("Roux", "Camille")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = make_flat_photos(os.path.join(cls.home, "Appareil"), (("IMG_RED.jpg", "#d01010"), ("IMG_BLUE.jpg", "#1010d0")))

    def fill(self, s):
        self.ids = self.create_session_with_photos(s, self.PATIENT, "Teintes", self.files)

    def band_add(self, s, photo):
        pointer.open_menu_at(s, f".lib-tile .fs-item[data-photo-id='{photo}']")
        pointer.click(s, "[role=menuitem]", "Ajouter à la composition")
        wait_until(lambda: s.script("return !!document.querySelector(arguments[0])", f".case-band-item[data-photo-id='{photo}']"),
                   10, 0.1, what="the photo in the band")


def query_catalog(catalog, sql, *args):
    db = sqlite3.connect(f"file:{os.path.join(catalog, 'catalog.db')}?mode=ro", uri=True, timeout=10)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def make_gradient_photos(folder, photos, width, height, dark="#202020"):
    """JPEG gradients from each (name, colour, shooting time) of `photos` to `dark`, with that DateTimeOriginal."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for name, colour, when in photos:
        path = os.path.join(folder, name)
        subprocess.run(["convert", "-size", f"{width}x{height}", f"gradient:{colour}-{dark}", path], check=True)
        subprocess.run(["exiftool", "-q", "-overwrite_original", f"-DateTimeOriginal={when}", path], check=True)
        paths.append(path)
    return paths


def make_flat_photos(folder, photos, size="800x600", quality=95):
    """JPEGs of one flat colour each, from (name, colour) pairs, in a new folder `folder`."""
    os.makedirs(folder)
    paths = []
    for name, colour in photos:
        path = os.path.join(folder, name)
        subprocess.run(["convert", "-size", size, f"xc:{colour}", "-quality", str(quality), path], check=True)
        paths.append(path)
    return paths


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()
