#!/usr/bin/env python3
"""An import started in the real window onto a disk that fills up. The
practice's catalog lies on a small disk of its own (a tmpfs mounted by the
test in a mount namespace of its own, tests/tools/private_mounts.sh) with
room for about two photos; the practitioner picks four photos on the Capture
tab. The import's summary says in French that the disk of the catalog's
folder is full, naming the photos that found no room; the session holds
only the photos whose every file is whole. Once room is made, the same four
files bring in the others, each once."""
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import session_fixture as sf  # noqa: E402
from test_import_killed import ImportKilledInTheWindow  # noqa: E402

PATIENT = ("Garnier", "Lucie")
TITLE = "Contrôle 6 mois"
MB = 1 << 20


def own_mount_namespace():
    """Whether tests/tools/private_mounts.sh left this process in a mount namespace of its own."""
    outer = os.environ.get("OSTREL_OUTER_MOUNT_NS")
    return bool(outer) and os.readlink("/proc/self/ns/mnt") != outer


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class ImportOntoAFullDisk(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-import-disk-full-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.disk = os.path.dirname(cls.catalog)  # the practice's folder, the catalog's parent
        os.makedirs(cls.disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48m", "tmpfs", cls.disk], check=True)
        # Photos of about 2.4 MB (noise does not compress), each with its own content.
        sources = os.path.join(cls.home, "Sources")
        os.makedirs(sources)
        base = os.path.join(cls.home, "noise.jpg")
        subprocess.run(["convert", "-size", "1200x1000", "xc:", "+noise", "Random", "-quality", "95", base],
                       check=True)
        with open(base, "rb") as f:
            data = f.read()
        cls.files = []
        for i in range(1, 5):
            path = os.path.join(sources, f"IMG_{i:04}.JPG")
            comment = f"photo {i}".encode()
            with open(path, "wb") as f:
                f.write(data[:2] + b"\xff\xfe" + (len(comment) + 2).to_bytes(2, "big") + comment + data[2:])
            cls.files.append(path)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", "-l", cls.disk], check=False)
        super().tearDownClass()

    # The session's capture tab, its files and rows: as in the killed import.
    open_capture = ImportKilledInTheWindow.open_capture
    import_files = ImportKilledInTheWindow.import_files
    photo_rows = ImportKilledInTheWindow.photo_rows
    session_folder = ImportKilledInTheWindow.session_folder
    session_files = ImportKilledInTheWindow.session_files
    assert_folder_holds_only_rows = ImportKilledInTheWindow.assert_folder_holds_only_rows

    def fill(self, s):
        self.create_session(s, PATIENT, TITLE)
        s.ok("capture_token_set_device_name", {"name": "Fauteuil 1"})

    def test_the_disk_full_text_then_the_rest_once_there_is_room(self):
        ballast = os.path.join(self.disk, "ballast")
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            fd.sign_in_new_catalog(p, self.catalog, lambda: self.fill(s))
            self.open_capture(s, p)
            # Room for two photos (each one's original, proxy and thumbnail
            # take 3.7 MB), not four.
            with open(ballast, "wb") as f:
                while free_bytes(self.disk) > 9 * MB:
                    f.write(b"b" * (256 * 1024))
                    f.flush()
            self.import_files(s, p)
            # The panel's summary: the count, then why, each photo named once.
            # Which photos found no room depends on the order in which the
            # import's workers wrote.
            summary = "const e = document.querySelector('[data-testid=import-summary]'); return e ? e.innerText : ''"
            wait_until(lambda: "en erreur" in s.script(summary), 120, 0.3, what="the import's summary")
            said = s.script(summary).splitlines()
            full = f"Disque plein : plus de place sur le disque de « {self.catalog} » pour « "
            fe.shot(s, "01-disk-full", "import-disk-full")
            names = self.assert_folder_holds_only_rows()
            self.assertLess(len(names), 4)
            failed = sorted(set(os.path.basename(f) for f in self.files) - set(names))
            self.assertEqual(said[0], f"{len(names)} photo{'s' if len(names) > 1 else ''} "
                                      f"importée{'s' if len(names) > 1 else ''} · {len(failed)} en erreur")
            self.assertEqual(said[1:], [f"{full}{n} »" for n in failed][:3])
            for name in names:
                row = self.query("SELECT raw_path, byte_size FROM photos WHERE original_filename = ?", name)[0]
                raw = row[0] if os.path.isabs(row[0]) else os.path.join(self.catalog, row[0])
                with open(raw, "rb") as a, open(os.path.join(self.home, "Sources", name), "rb") as b:
                    self.assertEqual(a.read(), b.read(), f"{name}: its original is not its source")

            with self.subTest("room made again: the others come in, each once"):
                os.remove(ballast)
                self.import_files(s, p)
                n, k = len(failed), len(names)
                # When the full disk let none in (the workers wrote side by
                # side), the summary has no "déjà présente" part.
                again = f"{n} photo{'s' if n > 1 else ''} importée{'s' if n > 1 else ''}"
                if k:
                    again += f" · {k} déjà présente{'s' if k > 1 else ''}"
                p.wait_text(again, 120)
                wait_until(lambda: len(self.photo_rows()) == 4, 60, 0.3, what="the four photos' rows")
                self.assertEqual(sorted(self.assert_folder_holds_only_rows()), [f"IMG_{i:04}.JPG" for i in range(1, 5)])
                fe.shot(s, "02-room-again", "import-disk-full")
            self.assert_clean_log(s.log_text().split("Application started")[-1])


if __name__ == "__main__":
    missing = [t for t in ("convert", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_import_disk_full: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    if os.geteuid() != 0 or not own_mount_namespace():
        print("test_import_disk_full: run as root under tests/tools/private_mounts.sh", file=sys.stderr)
        sys.exit(1)
    fe.main()
