#!/usr/bin/env python3
"""The GPU commands in the real ostrel window (Xvfb + WebKitWebDriver),
called through the page's bridge as the front end calls them.

usage: tests/gpu/e2e_gpu_commands.py BINARY
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from ostrel_e2e import Session  # noqa: E402

BINARY = None


class GpuCommands(unittest.TestCase):
    def test_gpu_commands_in_the_window(self):
        with Session(BINARY) as s:
            self.assertEqual(s.call("init_gpu"), {"ok": True})
            self.assertEqual(s.call("get_gpu_info"), {"ok": "GPU disponible"})
            self.assertEqual(s.call("check_gpu_available"), {"ok": True})
            self.assertEqual(s.call("get_gpu_status"),
                             {"ok": {"available": True, "message": "GPU disponible pour l'accélération"}})
            # A second init replaces the processor and answers true again.
            self.assertEqual(s.call("init_gpu"), {"ok": True})
            self.assertEqual(s.call("wb_pick_neutral", {"r": 0, "g": 10, "b": 10}),
                             {"err": "Couleur inexploitable pour la balance des blancs"})
            legacy = s.call("wb_from_legacy", {"temperature": 10, "tint": 5, "shotKelvin": 999})["ok"]
            self.assertEqual(legacy["shotKelvin"], 5000)
            self.assertEqual(legacy["kelvin"] % 50, 0)
            info = s.call("get_system_info")["ok"]
            self.assertTrue(info["gpuName"])
            self.assertTrue(info["gpuBackend"])
            log = s.log_text()
            self.assertIn("[GPU] Contexte GPU initialisé avec succès", log)
            self.assertEqual(log.count("[GPU] pipelines compilés en "), 1, log)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
