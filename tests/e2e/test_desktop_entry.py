#!/usr/bin/env python3
"""The desktop entry and the application's icon, installed by
scripts/install-desktop-entry into a temporary home (XDG_DATA_HOME): the
entry passes desktop-file-validate and names the icon "ostrel", the icon's
PNGs stand in the hicolor theme at every size, and the window started from
that home shows the same icon (its _NET_WM_ICON, read with xprop, holds
those PNGs' pixels)."""
import argparse
import configparser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, wait_until  # noqa: E402

TOP = os.path.normpath(os.path.join(HERE, "..", ".."))
SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
BINARY = None


def argb_pixels(png):
    """The PNG's pixels as _NET_WM_ICON carries them: one ARGB number each."""
    raw = subprocess.run(["convert", png, "-depth", "8", "rgba:-"], check=True, capture_output=True).stdout
    return [(raw[i + 3] << 24) | (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2] for i in range(0, len(raw), 4)]


def main_window(display):
    """The id of the program's largest top-level window (GDK's 10 x 10 leader window has the same name)."""
    tree = subprocess.run(["xwininfo", "-display", display, "-root", "-children"], check=True, capture_output=True,
                          text=True, timeout=30).stdout
    found = [(int(m[2]) * int(m[3]), m[1]) for m in re.finditer(r'(0x[0-9a-f]+) "Ostrel": \("ostrel" "Ostrel"\)\s+(\d+)x(\d+)',
                                                              tree)]
    return max(found)[1] if found else None


def window_icons(display):
    """{(width, height): pixels} of the _NET_WM_ICON of the program's main window."""
    window = main_window(display)
    if window is None:
        return {}
    # As plain numbers: width, height, then width x height ARGB pixels, icon after icon.
    out = subprocess.run(["xprop", "-display", display, "-id", window, "-notype", "-f", "_NET_WM_ICON", "32c",
                          " = $0+", "_NET_WM_ICON"], check=True, capture_output=True, text=True, timeout=60).stdout
    if "=" not in out:
        return {}
    numbers = [int(x) for x in out.split("=", 1)[1].replace("\n", " ").split(",") if x.strip()]
    icons, i = {}, 0
    while i + 2 <= len(numbers):
        w, h = numbers[i], numbers[i + 1]
        icons[(w, h)] = numbers[i + 2:i + 2 + w * h]
        i += 2 + w * h
    return icons


class DesktopEntry(unittest.TestCase):
    def test_entry_icon_and_window_icon(self):
        home = tempfile.mkdtemp(prefix="ostrel-desktop-entry-")
        try:
            data = os.path.join(home, ".local", "share")
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=data, XDG_CONFIG_HOME=os.path.join(home, ".config"))
            for _ in range(2):  # installing again changes nothing
                subprocess.run([os.path.join(TOP, "scripts", "install-desktop-entry"), BINARY], env=env, check=True)

            entry = os.path.join(data, "applications", "ostrel.desktop")
            checked = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            self.assertNotIn("error:", checked.stdout + checked.stderr)
            ini = configparser.ConfigParser(interpolation=None)
            ini.optionxform = str
            ini.read(entry, encoding="utf-8")
            self.assertEqual(ini["Desktop Entry"]["Icon"], "ostrel")
            self.assertEqual(ini["Desktop Entry"]["Exec"], f'"{BINARY}" %u')

            icons = os.path.join(data, "icons", "hicolor")
            self.assertEqual(sorted(os.listdir(icons)), sorted(f"{n}x{n}" for n in SIZES))
            for n in SIZES:
                installed = os.path.join(icons, f"{n}x{n}", "apps", "ostrel.png")
                info = subprocess.run(["identify", "-format", "%m %w %h", installed], check=True,
                                      capture_output=True, text=True).stdout
                self.assertEqual(info, f"PNG {n} {n}")
                with open(installed, "rb") as a, \
                        open(os.path.join(TOP, "scripts", "desktop", "hicolor", f"{n}x{n}", "apps", "ostrel.png"),
                             "rb") as b:
                    self.assertEqual(a.read(), b.read(), n)
                self.assertEqual(os.listdir(os.path.dirname(installed)), ["ostrel.png"])  # no temporary left

            # The window of a program started from that home: the theme's icon at each size GTK took.
            with Session(BINARY, home=home) as s:
                s.wait_log("[Shell] fenêtre main affichée", timeout=60)
                shown = wait_until(lambda: window_icons(s.xvfb.display) or None, 30, 0.5,
                                   what="the window's icon")
                self.assertTrue(shown)
                for (w, h), pixels in shown.items():
                    self.assertIn(w, SIZES, sorted(shown))
                    same = pixels == argb_pixels(os.path.join(icons, f"{w}x{h}", "apps", "ostrel.png"))
                    self.assertTrue(same, f"the window's {w} x {h} icon is not the installed one")
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    opts, rest = parser.parse_known_args()
    BINARY = os.path.realpath(opts.binary)
    missing = [t for t in ("desktop-file-validate", "xprop", "convert", "Xvfb", "WebKitWebDriver")
               if shutil.which(t) is None]
    if missing:
        print("test_desktop_entry: missing " + ", ".join(missing) + "; run scripts/setup")
        sys.exit(1)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
