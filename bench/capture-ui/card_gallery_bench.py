#!/usr/bin/env python3
"""A Canon card of 600 shots: from "Importer depuis la carte SD" to its first
60 tiles drawn in the card gallery.

The CCAPI camera simulator (tests/tools/ccapi_camera) serves a card of 600
JPEG files in one folder, 100 to a listing page. A session is opened on its
Capture tab with the method Canon and a profile at the simulator's address;
once the body is connected the bench opens the gallery N times and records,
in the page, the time from the click to 60 tiles in the grid. Side by side,
the same CCAPI requests the reading needs (versions, contents root, storage,
the folder's page count, its last page) are made from this script with
python3 urllib on the same loopback: the raw HTTP time of the body.

    bench/capture-ui/card_gallery_bench.py --binary build/ostrel [--rounds 5]

Runs in a network namespace of its own (tests/capture/netns.sh) inside a
private keyring session, like the other window benches."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import window_bench  # noqa: E402
window_bench.enter(os.path.join('tools', 'ccapi_camera'))
from ostrel_e2e import Session, wait_until  # noqa: E402
from ccapi_sim import CcapiProcess  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import test_session_editor as se  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import load_guard  # noqa: E402

SHOTS = 600

OPEN = """
const b = window.__cardBench = {t0: Date.now(), t60: null};
document.querySelector('[data-testid=ccapi-card-open]').click();
const look = () => {
  if (document.querySelectorAll('[data-testid=card-gallery] .cap-card-tile').length >= 60) b.t60 = Date.now();
  else requestAnimationFrame(look);
};
requestAnimationFrame(look);
return true;
"""


def raw_reading(url):
    t0 = time.perf_counter()
    for path in ("/ccapi", "/ccapi/ver100/contents", "/ccapi/ver100/contents/sd",
                 "/ccapi/ver100/contents/sd/100CANON?kind=number", "/ccapi/ver100/contents/sd/100CANON?page=6"):
        with urllib.request.urlopen(url + path, timeout=10) as r:
            json.loads(r.read() or b"{}")
    return (time.perf_counter() - t0) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    watch = load_guard.watch_run()
    fe.BINARY = os.path.abspath(args.binary)
    mock = fd.mock_without_terms()
    home = tempfile.mkdtemp(prefix="ostrel-card-bench-")
    fe.write_central_override(home, mock.url)
    catalog = os.path.join(home, "Cabinet", "Catalogue")
    photo = os.path.join(home, "IMG.JPG")
    subprocess.run(["convert", "-size", "160x120", "gradient:#c04040-#202020", photo], check=True)
    card = [{"name": f"IMG_{i:04d}.JPG", "file": photo} for i in range(1, SHOTS + 1)]
    ids = {}
    page_ms, raw_ms = [], []
    try:
        with CcapiProcess({"address": "127.0.0.1", "port": 0, "page_size": 100, "card": {"sd": {"100CANON": card}}}) as cam, \
                Session(fe.BINARY, home=home) as s:
            p = fe.Page(s)

            def fill():
                ids["patient"] = s.ok("patient_create", {"params": {"nom": "Banc", "prenom": "Carte"}})
                ids["session"] = s.ok("session_create", {"params": {"patientId": ids["patient"], "title": "Banc carte",
                                                                    "specialtyId": "ortho"}})
                cs = s.ok("get_capture_settings")
                s.ok("update_capture_settings", {"settings": dict(cs, lastAcquisitionMethod="ccapi")})
                s.ok("create_ccapi_profile", {"name": "Banc", "description": None, "ip": "127.0.0.1", "port": cam.port,
                                              "apiVersion": "ver100"})
            fd.sign_in_new_catalog(p, catalog, fill)
            fe.FirstRunAndDeepLink.click_css(s, f".patient-row[data-patient-id='{ids['patient']}']")
            p.wait_text("Banc carte")
            se.open_session(s, p, "Banc carte")
            fd.click_text(s, ".se-tabs [role=tab]", "Capture")
            wait_until(lambda: s.script("return !!document.querySelector('[data-testid=ccapi-connected]')"), 60, 0.3,
                       what="the body connected")
            for _ in range(args.rounds):
                s.script(OPEN)
                wait_until(lambda: s.script("return window.__cardBench.t60") is not None, 60, 0.05,
                           what="60 tiles")
                b = s.script("return window.__cardBench")
                page_ms.append(b["t60"] - b["t0"])
                s.script("[...document.querySelectorAll('[data-testid=card-gallery] button')]"
                         ".find(e => e.textContent.trim() === 'Fermer').click()")
                wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=card-gallery]')"), 20,
                           0.1, what="the gallery closed")
                raw_ms.append(raw_reading(cam.url))
    finally:
        mock.stop()
        shutil.rmtree(home, ignore_errors=True)
    print(json.dumps({
        "shots": SHOTS,
        "rounds": len(page_ms),
        "page_to_60_tiles_ms": {"median": statistics.median(page_ms), "max": max(page_ms), "all": page_ms},
        "raw_http_ms": {"median": round(statistics.median(raw_ms), 1), "max": round(max(raw_ms), 1)},
        "ratio_median": round(statistics.median(page_ms) / statistics.median(raw_ms), 1),
    }, indent=2))


if __name__ == "__main__":
    main()
