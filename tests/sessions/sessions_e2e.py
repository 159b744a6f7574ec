#!/usr/bin/env python3
"""Sessions, scenarios, the capture guide and the home search called through
the real ostrel window (tests/e2e harness): a patient, a session following a
built-in scenario, its steps, the guide's next step, the listings and the
home search.

usage: sessions_e2e.py [PATH_TO_OSTREL]
"""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from ostrel_e2e import Session  # noqa: E402

BINARY = None


class SessionsInTheWindow(unittest.TestCase):
    def test_patient_session_scenario_guide_and_search(self):
        with Session(BINARY) as s:
            catalog = os.path.join(s.home, "Catalogue")
            s.ok("catalog_create", {"params": {"path": catalog}})
            patient = s.ok("patient_create", {"params": {"nom": "Dupont", "prenom": "José"}})

            session = s.ok("session_create", {"params": {
                "patientId": patient, "title": "Bilan initial", "specialtyId": "ortho",
                "scenarioId": "scn_ortho_abo", "classIds": [" cls_1 ", "cls_1"]}})
            self.assertEqual(len(session), 36)

            sessions = s.ok("session_list_by_patient", {"patientId": patient})
            self.assertEqual([x["id"] for x in sessions], [session])
            self.assertEqual(sessions[0]["scenarioId"], "scn_ortho_abo")
            self.assertEqual(sessions[0]["classIds"], ["cls_1"])
            self.assertEqual(sessions[0]["scenarios"], [])

            scenarios = s.ok("scenario_list", {})
            self.assertEqual([x["id"] for x in scenarios],
                             ["scn_ortho_ol_debut", "scn_ortho_abo", "scn_logosw_9vues", "scn_ortho_12vues"])
            steps = s.ok("scenario_get", {"id": "scn_ortho_abo"})["steps"]
            self.assertEqual(len(steps), 8)
            self.assertEqual(steps[0]["name"], "Profil droit, lèvres au repos")

            status = s.ok("capture_guide_status", {"sessionId": session})
            self.assertEqual(status["currentStep"]["stepId"], "scn_ortho_abo_01")
            self.assertTrue(status["enabled"])
            s.ok("capture_guide_pin_slot", {"sessionId": session, "stepId": "scn_ortho_abo_05"})
            status = s.ok("capture_guide_status", {"sessionId": session})
            self.assertEqual(status["pinnedStepId"], "scn_ortho_abo_05")
            self.assertEqual(status["currentStep"]["stepName"], "Occlusale mandibulaire")
            self.assertEqual(s.ok("scenario_missing_slots", {"sessionId": session}), [])

            found = s.ok("home_search", {"query": "jose bilan"})
            self.assertEqual(found["sessions"]["total"], 1)
            self.assertEqual(found["sessions"]["items"][0]["id"], session)
            self.assertEqual(found["sessions"]["items"][0]["patientPrenom"], "José")
            self.assertEqual(found["scenarios"], {"items": [], "total": 0})
            self.assertEqual(s.call("home_search", {"query": "x", "kind": "Cases"}),
                             {"err": "Type de recherche inconnu : Cases"})

            # The listing by specialty keeps its rows between calls and
            # follows each change.
            listed = s.ok("list_sessions_by_specialty", {})
            self.assertEqual([x["id"] for x in listed], [session])
            s.ok("session_update_title", {"sessionId": session, "title": "Contrôle"})
            self.assertEqual(s.ok("list_sessions_by_specialty", {"specialtyId": "ortho"})[0]["title"], "Contrôle")
            s.ok("session_set_specialty", {"params": {"sessionId": session, "specialtyId": "paro"}})
            self.assertEqual(s.ok("list_sessions_by_specialty", {"specialtyId": "ortho"}), [])
            self.assertEqual(s.ok("list_sessions_by_specialty", {})[0]["specialtyId"], "paro")
            s.ok("session_delete", {"sessionId": session})
            self.assertEqual(s.ok("list_sessions_by_specialty", {}), [])

            probes = s.ok("perf_take", {})
            self.assertEqual(probes["list_sessions_by_specialty"]["appels"], 5)
            for name, calls in (("session_list_by_patient", 1), ("scenario_list", 1), ("home_search", 2)):
                self.assertEqual(probes[name]["appels"], calls, name)


if __name__ == "__main__":
    top = os.path.dirname(os.path.dirname(HERE))
    BINARY = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.environ.get("OSTREL_BUILD_DIR", os.path.join(top, "build")), "ostrel")
    unittest.main(argv=sys.argv[:1])
