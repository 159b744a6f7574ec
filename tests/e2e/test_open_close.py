#!/usr/bin/env python3
"""Opens and closes the application again and again: each time the window
comes up, answers a call, and the program ends by itself soon after it is
asked to (nothing left spinning or crashing at teardown)."""
import argparse
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ostrel_e2e import Session, wait_until  # noqa: E402

BINARY = None
ROUNDS = 20
EXIT_WITHIN = 5.0


class OpenClose(unittest.TestCase):
    def test_every_round_ends_by_itself(self):
        home = None
        try:
            for n in range(ROUNDS):
                with self.subTest(round=n):
                    s = Session(BINARY, home=home).start()
                    try:
                        home = s.home  # the same profile every round, as a user reopening it
                        # Up once the splash screen has given way to the main window.
                        wait_until(lambda: s.call("plugin:window|get_all_windows") == {"ok": ["main"]}, 30,
                                   what="the main window alone")
                        self.assertEqual(s.call("plugin:window|is_visible", {"label": "main"}), {"ok": True})
                        took = s.quit(EXIT_WITHIN)
                        self.assertLess(took, EXIT_WITHIN)
                    finally:
                        s.close()
        finally:
            if home:
                shutil.rmtree(home, ignore_errors=True)


def main():
    global BINARY, ROUNDS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    args, rest = parser.parse_known_args()
    BINARY, ROUNDS = os.path.abspath(args.binary), args.rounds
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
