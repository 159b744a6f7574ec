#!/usr/bin/env python3
"""Edited photos exported from the screen against the back end's own export.

Three photos of 24 MP (6000 × 4000), each with develop settings (exposure,
contrast, clarity, saturation), selected in their session and sent to the
export screen with Ctrl+E. Each round times, in the page (performance.now()):
  - the export button's click to "Export terminé !";
  - `export_start` of the same photos called from the page, to its last
    `export_status` (same settings, another folder).
The page and the back end take turns, the page first. Besides the times, a
spy in the page counts what it fetched between the click and the end (by
path: preview frames, histograms, the eye detector's files).

    bench/export-ui/edited_export_bench.py --binary build/ostrel [--rounds 1] [--settled]

By default the export button is clicked as soon as the screen lists the
photos, while it still prepares its preview (the export then waits for the
eye detection of its photos); --settled waits for the preview's frame and
for the eyes of every photo to be looked for first.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import export_ui_bench as ui  # enters the bench's namespace and keyring, puts the harness on the path
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import test_session_editor as se  # noqa: E402
import load_guard  # noqa: E402

W, H = 6000, 4000
EDITS = (("exposure", 0.4), ("contrast", 20), ("clarity", 30), ("saturation", 15))

# What the page fetches while the export runs (preview frames, histograms,
# the eye detector's files), counted by path. The command bridge is frozen:
# its commands cannot be counted from the page.
SPY_ON = """
const seen = {}; window.__asks = seen; window.__spiedFetch = window.fetch;
window.fetch = function (url, init) {
  const k = 'fetch ' + String(url).replace(/^[a-z-]+:\\/\\/[^/]*/, '').split('?')[0];
  seen[k] = (seen[k] || 0) + 1;
  return window.__spiedFetch.call(this, url, init);
};
"""
SPY_OFF = """
window.fetch = window.__spiedFetch;
return window.__asks;
"""


KEEP = "const done = (t) => { window.__result = t; };"


def run_for_long(s, source, first_line, replacement, *args, timeout=1200):
    """Runs a timing script of export_ui_bench without WebDriver's script timeout:
    `first_line` (which names its completion callback) becomes `replacement`, whose
    callback keeps the result in the page, and the page is asked for it until it is there."""
    assert first_line in source
    s.script("window.__result = undefined;" + source.replace(first_line, replacement), *args)
    return wait_until(lambda: s.script("return window.__result === undefined ? null : [window.__result]"), timeout, 0.2,
                      what="the end of the export")[0]


def files_under(folder):
    return sorted(os.path.join(d, f) for d, _, names in os.walk(folder) for f in names)


def make_photos(folder, n):
    os.makedirs(folder, exist_ok=True)
    out = []
    for i in range(n):
        path = os.path.join(folder, f"IMG_{1001 + i}.jpg")
        subprocess.run(["convert", "-size", f"{W // 4}x{H // 4}", "-seed", str(11 + i), "plasma:fractal",
                        "-resize", f"{W}x{H}!", "-quality", "92", path], check=True)
        out.append(path)
    return out


def fill_session(s, photos, title, state):
    """A patient's session `title` holding `photos`, each with the develop
    settings EDITS; the photos' ids and the patient go into `state`."""
    patient = s.ok("patient_create", {"params": {"nom": "Banc", "prenom": "Essai"}})
    sid = s.ok("session_create", {"params": {"patientId": patient, "title": title, "specialtyId": "ortho"}})
    got = s.ok("ingest_import_files", {"paths": photos, "patientId": patient, "sessionId": sid})
    state["ids"] = [x["id"] for x in got]
    state["patient"] = patient
    for pid in state["ids"]:
        for path, value in EDITS:
            s.ok("photo_add_edit", {"photoId": pid, "editType": "adjustment", "parameterPath": path,
                                    "parameterValue": json.dumps(value)})


def open_filled_session(s, p, state, title):
    """From the patients list, as a user: the patient's row, then the session."""
    fe.FirstRunAndDeepLink.click_css(s, f".patient-row[data-patient-id='{state['patient']}']")
    p.wait_text(title)
    se.open_session(s, p, title)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--settled", action="store_true",
                    help="wait for the preview's frame and the eye detection before the first export (else the export is clicked at once,"
                         " as a user in a hurry does, while the screen still prepares its previews)")
    opts = ap.parse_args()
    watch = load_guard.watch_run()
    fe.BINARY = os.path.abspath(opts.binary)
    mock = fd.mock_without_terms()
    home = tempfile.mkdtemp(prefix="ostrel-edited-export-bench-")
    try:
        fe.write_central_override(home, mock.url)
        catalog = os.path.join(home, "Cabinet", "Catalogue")
        photos = make_photos(os.path.join(home, "Appareil"), 3)
        out = os.path.join(home, "Sorties")
        state = {}

        with Session(fe.BINARY, home=home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            se.sign_in_and_fill(s, p, catalog, lambda s: fill_session(s, photos, "Retouchées", state))
            open_filled_session(s, p, state, "Retouchées")
            wait_until(lambda: len(ed.strip()) == 3, 60, 0.2, what="the strip")
            # Ctrl+A shows the three in the multi-view; Ctrl+E exports the displayed photos.
            ed.key("a", ctrl=True)
            wait_until(lambda: len(ed.items_with("fs-multi")) == 3, 20, 0.1, what="the multi-view")
            ed.key("e", ctrl=True)
            p.wait_text("Images (3)")
            if opts.settled:
                wait_until(lambda: s.script("const v = document.querySelector('[data-testid=export-preview]');"
                                            "return !!v && !!v.dataset.frameSeq"), 600, 0.2, what="the preview's frame")
                ui.detection_done(s)
            page, back, work, loads = [], [], [], []
            for r in range(opts.rounds):
                loads.append(load_guard.load_now()[0])
                folder = os.path.join(out, f"page{r}")
                os.makedirs(folder)
                s.ok("plugin:automation|push_dialog_answer", {"answer": folder})
                s.script("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Parcourir').click()")
                wait_until(lambda: s.script("return document.querySelector('[data-testid=export-folder]').value") == folder,
                           10)
                s.script(SPY_ON)
                page.append(run_for_long(s, ui.PAGE_EXPORT, "const done = arguments[arguments.length - 1];", KEEP))
                asks = s.script(SPY_OFF)
                work.append(dict(sorted(asks.items())))
                written = files_under(folder)
                if len(written) != 3:
                    raise SystemExit(f"the screen wrote {written} in round {r}")
                s.script("[...document.querySelectorAll('[data-testid=export-progress] button')]"
                         ".find(b => b.textContent.trim() === 'Fermer').click()")
                back.append(run_for_long(s, ui.BACKEND_EXPORT, "const [ids, folder, done] = arguments;",
                                         "const [ids, folder] = arguments; " + KEEP, state["ids"],
                                         os.path.join(out, f"back{r}")))
                if len(files_under(os.path.join(out, f"back{r}"))) != 3:
                    raise SystemExit(f"export_start wrote {files_under(os.path.join(out, f'back{r}'))} in round {r}")
                print(f"round {r + 1}: page {page[-1]:.0f} ms, back end {back[-1]:.0f} ms, asks {work[-1]}", flush=True)
            sizes = {os.path.basename(f): os.path.getsize(f) for f in files_under(os.path.join(out, "page0"))}

        med = statistics.median
        ratio = med(page) / med(back)
        watch.finish()
        print(f"3 edited photos of {W} x {H}: page {med(page):.0f} ms, back end {med(back):.0f} ms, ratio {ratio:.3f}")
        for r in range(opts.rounds):
            print(f"  round {r + 1}: page {page[r]:.0f} ms, back end {back[r]:.0f} ms, ratio {page[r] / back[r]:.2f},"
                  f" 1-min load {loads[r]:.2f}; the page's asks meanwhile: {work[r]}")
        print(f"  files written by the screen: {sizes}")
        print(watch.figure_line("time ratio (screen / export_start)", ratio, 1.2))
    finally:
        mock.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
