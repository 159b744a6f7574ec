"""The start of a bench that drives the real window: the script runs again in
a network namespace of its own with a private keyring session (the program
binds fixed ports and keeps secrets in the keyring), then finds the window
harness and the test peers."""
import os
import sys

import own_network

TESTS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def enter(*extra):
    """Re-executes the calling script inside its own namespace and keyring
    (once), then puts the harness, the central-service stand-in, the window
    tests and `extra` (folders under tests/) on the import path."""
    own_network.reenter()
    for folder in ("e2e", os.path.join("tools", "central_mock"), *extra, "frontend"):
        sys.path.insert(0, os.path.join(TESTS, folder))
