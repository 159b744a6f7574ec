"""Runs the calling script again (once) in a network namespace of its own
with a private keyring session: the program binds fixed ports and keeps
secrets in the keyring, so parallel runs must never meet."""
import os
import sys

TESTS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def reenter(veth=False, python=None):
    """Re-executes the script inside tests/capture/netns.sh and
    tests/settings/keyring_session.sh. With `veth`, a veth pair is made in the
    namespace first, so that the workstation has an address and a MAC address
    of a real link (QR codes, announces). `python` is the interpreter to run
    it with (the calling one by default)."""
    if os.environ.get("OSTREL_IN_NETNS") == "1":
        return
    cmd = ["env", "-u", "OSTREL_KEYRING_SESSION", os.path.join(TESTS, "capture", "netns.sh")]
    if veth:
        cmd += ["sh", "-c", 'ip link add ostrel0 type veth peer name ostrel1 && exec "$@"', "sh"]
    os.execvp("env", cmd + [os.path.join(TESTS, "settings", "keyring_session.sh"), python or sys.executable] + sys.argv)
