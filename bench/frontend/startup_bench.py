#!/usr/bin/env python3
"""Start-up of the front end in the real window and the size of the embedded
front end.

    tests/settings/keyring_session.sh python3 bench/frontend/startup_bench.py \\
        --binary build/ostrel --blob build/src/shell/generated/frontend_blob.bin [--runs 5]

Prepares one workstation (signed in once through the login form against the
loopback central-service stand-in, terms accepted, catalog created), then
starts the program --runs times and measures, per start, the time from the
process launch to the first frame in which the main layout (top bar and home
page) is on screen and answers input. The page-side share (navigation start to
that frame) is read from the page's own clock."""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, os.path.join(TOP, "tests", "tools", "central_mock"))
sys.path.insert(0, os.path.join(TOP, "tests", "frontend"))
from ostrel_e2e import Session, wait_until  # noqa: E402
from central_mock import CentralMock  # noqa: E402
import test_frontend as tf  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import load_guard  # noqa: E402

LAYOUT_READY = """
const done = arguments[arguments.length - 1];
const ready = () => document.querySelector('.topbar') && document.querySelector('.page h1');
const tick = () => {
  if (!ready()) return setTimeout(tick, 5);
  // The next frame after the layout is in the DOM is the first one painted with it.
  requestAnimationFrame(() => done(performance.now()));
};
tick();
"""


def prepare(binary, home, mock):
    tf.write_central_override(home, mock.url)
    with Session(binary, home=home) as s:
        p = tf.Page(s)
        p.wait_text("Connexion Praticien")
        p.type("#login-email", tf.EMAIL)
        p.type("#login-password", tf.PASSWORD)
        p.click_button("Se connecter")
        p.wait_text("Voulez-vous sauvegarder ces identifiants ?")
        p.click_button("Non, merci")
        p.wait_text("Conditions d'utilisation")
        p.wait_text("Article")
        s.script("const b=document.querySelector('[data-testid=legal-body]'); b.scrollTop=b.scrollHeight;")
        wait_until(lambda: not s.script("return document.querySelector('.legal input[type=checkbox]').disabled"), 10)
        p.click(p.wait("css selector", ".legal input[type=checkbox]"))
        p.click_button("Accepter et continuer")
        p.click_button("Commencer")
        p.type("#catalog-folder", os.path.join(home, "Catalogue"))
        p.click_button("Créer le catalogue")
        p.wait_text("Catalogue créé avec succès !")


def one_start(binary, home):
    t0 = time.monotonic()
    s = Session(binary, home=home)
    # Session.start() launches the program and waits for the page's bridge;
    # the layout may not be there yet.
    s.start()
    try:
        page_ms = s.async_script(LAYOUT_READY)
        total = time.monotonic() - t0
        return total * 1000, page_ms
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--blob")
    ap.add_argument("--dist", default=os.path.join(TOP, "frontend", "dist"))
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    watch = load_guard.watch_run()
    raw = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(a.dist) for f in fs)
    print(f"front end files: {raw} bytes uncompressed")
    if a.blob:
        packed = os.path.getsize(a.blob)
        print(f"embedded (Brotli): {packed} bytes ({packed / raw:.1%} of the files)")
    mock = CentralMock().start()
    home = tempfile.mkdtemp(prefix="ostrel-bench-home-")
    try:
        prepare(os.path.abspath(a.binary), home, mock)
        totals, pages = [], []
        for i in range(a.runs):
            total, page = one_start(os.path.abspath(a.binary), home)
            totals.append(total)
            pages.append(page)
            print(f"run {i + 1}: launch → interactive layout {total:.0f} ms (page share {page:.0f} ms)")
        print(f"median: launch → interactive layout {statistics.median(totals):.0f} ms, "
              f"page share {statistics.median(pages):.0f} ms")
    finally:
        mock.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
