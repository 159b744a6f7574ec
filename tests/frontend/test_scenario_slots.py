#!/usr/bin/env python3
"""Scenario slots placed by hand in the real window.

A session of three photos, none on a step, follows a three-step scenario.
On the "Scénario" tab the slot grid shows: a photo of the strip dragged with
the mouse onto the second slot takes that step; a click on a photo that sits
on no step opens the slot-placement dialog, which puts it on the chosen
slot; a filled slot dragged onto another swaps them."""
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
import test_session_editor as se  # noqa: E402
import session_fixture as sf  # noqa: E402
import pointer  # noqa: E402
from viewer_actions import drag_path  # noqa: E402

PATIENT = ("Perrin", "Maël")
TITLE = "Bilan photo"
STEPS = ["Face", "Profil", "Sourire"]
PHOTOS = [("v1.jpg", "#b03030", "2024:04:01 09:00:00"), ("v2.jpg", "#30b030", "2024:04:01 09:01:00"),
          ("v3.jpg", "#3030b0", "2024:04:01 09:02:00")]


class ScenarioSlotsInTheWindow(sf.CatalogHome, unittest.TestCase):
    HOME_PREFIX = "ostrel-scenario-slots-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = sf.make_gradient_photos(os.path.join(cls.home, "Appareil"), PHOTOS, 800, 600)

    def fill(self, s):
        ids = self.create_session_with_photos(s, PATIENT, TITLE, self.files)
        self.v1, self.v2, self.v3 = (ids[n] for n, _, _ in PHOTOS)
        sc = s.ok("scenario_create", {"params": {"name": "Trois vues", "specialtyId": "ortho", "description": None,
                                                 "steps": [{"name": n, "hint": None} for n in STEPS]}})
        self.scenario = sc if isinstance(sc, str) else sc["id"]
        s.ok("session_set_scenario", {"params": {"sessionId": self.session, "scenarioId": self.scenario}})
        self.steps = [x["id"] for x in s.ok("scenario_get", {"id": self.scenario})["steps"]]

    def step_of(self, photo):
        return self.query("SELECT scenario_step_id FROM photos WHERE id = ?", photo)[0][0]

    def centre(self, s, css):
        return pointer.wait_reachable(s, css)

    def test_slots_by_hand(self):
        with Session(fe.BINARY, home=self.home) as s:
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, self.catalog, self.fill)
            self.open_patient_session(s, p, TITLE, self.v1)
            pointer.click(s, ".se-tabs [role=tab]", "Scénario")
            wait_until(lambda: s.script("return document.querySelectorAll('[data-testid=slot-grid] .cap-slot').length") == 3,
                       20, 0.1, what="the three slots")
            p.wait_text("Glissez une vignette du filmstrip sur un slot pour la placer.")

            with self.subTest("a strip photo dragged onto the second slot takes its step"):
                a = self.centre(s, f".fs-item[data-photo-id='{self.v1}']")
                b = self.centre(s, f".cap-slot[data-step-id='{self.steps[1]}']")
                drag_path(s, [(a["x"], a["y"]), (a["x"] + 30, a["y"] - 30), (b["x"], b["y"])], steps=10)
                wait_until(lambda: self.step_of(self.v1) == self.steps[1], 20, 0.2, what="the photo on the second step")
                wait_until(lambda: s.script("return document.querySelector(`.cap-slot[data-step-id='${arguments[0]}']`)"
                                            ".dataset.photoId", self.steps[1]) == self.v1, 20, 0.1, what="the slot filled")
                self.assertFalse(s.script("return !!document.querySelector('[data-testid=drag-ghost]')"))
                self.assertFalse(s.script("return !!document.querySelector('[data-testid=slot-placement]')"),
                                 "the click that ended the drag was swallowed")
                fe.shot(s, "01-dragged", "scenario-slots")

            with self.subTest("a click on a photo on no step opens the placement dialog"):
                pointer.click(s, f".fs-item[data-photo-id='{self.v2}']")
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=slot-placement]')"), 10, 0.1,
                           what="the slot-placement dialog")
                fe.shot(s, "02-placement", "scenario-slots")
                pointer.click(s, "[data-testid=slot-placement] li button", "1.")
                wait_until(lambda: self.step_of(self.v2) == self.steps[0], 20, 0.2, what="the photo on the first step")
                self.assertFalse(s.script("return !!document.querySelector('[data-testid=slot-placement]')"))

            with self.subTest("a filled slot dragged onto an empty one moves its photo there"):
                a = self.centre(s, f".cap-slot[data-step-id='{self.steps[1]}'] img")
                b = self.centre(s, f".cap-slot[data-step-id='{self.steps[2]}']")
                drag_path(s, [(a["x"], a["y"]), (a["x"] + 20, a["y"] + 20), (b["x"], b["y"])], steps=10)
                wait_until(lambda: self.step_of(self.v1) == self.steps[2], 20, 0.2, what="the photo on the third step")
                self.assertEqual(self.step_of(self.v2), self.steps[0])

            self.assert_clean_log(s.log_text())


if __name__ == "__main__":
    missing = [t for t in ("convert", "exiftool", "Xvfb", "WebKitWebDriver") if shutil.which(t) is None]
    if missing:
        print("test_scenario_slots: missing " + ", ".join(missing) + "; test skipped")
        sys.exit(77)
    fe.main()
