#!/usr/bin/env python3
"""A practice-software link that renames its patient, in the real window.

The patient "Durand Alice" is linked to the software (logos, EXT-7) and has
exports in "Alice Durand" under the export folder. A link arrives for the
same record under the name "Durand-Petit": the page asks "Ce dossier a-t-il
changé de nom ?"; "Mettre à jour la fiche" renames the patient and its
export folder follows the new name, files and all."""
import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import session_fixture as sf  # noqa: E402
import pointer  # noqa: E402

LINK = "ostrel://patient?id=EXT-7&system=logos&nom=Durand-Petit&prenom=Alice&naissance=1975-05-04"


class DeepLinkRenameInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-deeplink-rename-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.exports = os.path.join(cls.home, "Exports")
        os.makedirs(os.path.join(cls.exports, "Alice Durand"))
        with open(os.path.join(cls.exports, "Alice Durand", "01 - face.jpg"), "wb") as f:
            f.write(b"\xff\xd8exported\xff\xd9")

    def fill(self, s):
        self.patient = s.ok("patient_create", {"params": {"nom": "Durand", "prenom": "Alice", "dateNaissance": "1975-05-04",
                                                           "externalId": "EXT-7", "externalSystem": "logos"}})
        s.async_script("const done = arguments[arguments.length - 1];"
                       "window.__OSTREL__.store.load('export-settings.json')"
                       ".then(st => st.set('location_folder', arguments[0]).then(() => st.save ? st.save() : null))"
                       ".then(() => done(true), e => done(String(e)))", self.exports)

    def test_link_renames_the_patient_and_its_exports(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            fd.sign_in_new_catalog(p, self.catalog, lambda: self.fill(s))
            p.wait_text("Gestion des patients")
            self.assertEqual(s.launch_second(LINK).returncode, 0)
            p.wait_text("Ce dossier a-t-il changé de nom ?", 30)
            fe.shot(s, "01-identity-changed", "deeplink-rename")
            pointer.click(s, "[role=alertdialog] button, [role=dialog] button", "Mettre à jour la fiche")
            wait_until(lambda: os.path.exists(os.path.join(self.exports, "Alice Durand-Petit", "01 - face.jpg")), 30, 0.2,
                       what="the exports under the new name")
            self.assertFalse(os.path.exists(os.path.join(self.exports, "Alice Durand")))
            self.assertEqual(self.query("SELECT nom, prenom FROM patients WHERE id = ?", self.patient),
                             [("Durand-Petit", "Alice")])
            s.wait_log("[DeepLink] patient logos/EXT-7 : fiche mise à jour avec l'identité reçue")
            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_deeplink_rename: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
