#!/usr/bin/env python3
"""Applying a crop, in the real window (the end-to-end harness, signed in
against the loopback central-service stand-in), on photos of 2400×1600.
Measured in the page, for each round on a photo not cropped yet:

- from the click on "Appliquer" of the "Recadrage" panel to the photo's
  filmstrip item showing its new thumbnail (the `img` of the item with a new
  source, loaded), the thumbnail's shape checked against the format chosen;
- on the way: the item given the new thumbnail's address (the back end's
  `thumbnail-generated` reached the page), and the crop tool closed (the
  history and the photo list read again, the panel gone).

Goal: "Appliquer" → refreshed strip thumbnail ≤ 1.5 s.

    tests/settings/keyring_session.sh python3 bench/editor/crop_bench.py \
        --binary build/ostrel [--rounds 8] [--results bench/editor/RESULTS.md]

Not run by ctest. Prints a table and appends a "Crop" section to RESULTS.md
with the date and the machine."""
import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "e2e"))
sys.path.insert(0, os.path.join(TESTS, "tools", "central_mock"))
sys.path.insert(0, os.path.join(TESTS, "frontend"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, Xvfb, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import test_session_editor as se  # noqa: E402
from session_bench import machine, stats  # noqa: E402
from bench_common import (  # noqa: E402
    add_results_options, append_section, click_patient, drop_home, exiftool_batch, fmt, machine_text,
    markdown_table, note_gpu_and_load, raw_figures, report, window_1920)

TITLE = "Banc du recadrage"
W, H = 2400, 1600
# Format of each round and the thumbnail's width ÷ height it should give.
FORMATS = [("1:1", 1.0), ("16:9", 16 / 9), ("4:3", 4 / 3), ("21:9", 21 / 9)]

APPLY = """
const [photoId, done] = [arguments[0], arguments[arguments.length - 1]];
const img = () => document.querySelector(`.fs-item[data-photo-id='${photoId}'] img`);
const before = img() ? img().getAttribute('src') : null;
const button = [...document.querySelectorAll('[data-testid=crop-panel] button')].find(b => b.textContent.trim() === 'Appliquer');
if (!button) { done({error: 'no Appliquer button'}); return; }
const r = {};
const t0 = performance.now();
button.click();
const tick = () => {
  const now = performance.now() - t0;
  if (r.closed === undefined && !document.querySelector('[data-testid=crop-panel]')) r.closed = now;
  const i = img();
  if (i && i.getAttribute('src') !== before) {
    if (r.srcChanged === undefined) r.srcChanged = now;
    if (i.complete && i.naturalWidth > 0) {
      r.ms = now;
      r.natural = [i.naturalWidth, i.naturalHeight];
      done(r);
      return;
    }
  }
  if (now > 20000) { r.error = 'no new thumbnail within 20 s'; done(r); return; }
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""


def make_photos(folder, count):
    os.makedirs(folder, exist_ok=True)
    base = os.path.join(folder, "base.jpg")
    subprocess.run(["convert", "-size", f"{W}x{H}", "gradient:#a07060-#203040", "-attenuate", "0.3", "+noise", "Gaussian",
                    "-fill", "#e8dcd0", "-draw", "circle 1200,800 1500,800", "-quality", "90", base], check=True)
    paths, args = [], []
    for n in range(count):
        path = os.path.join(folder, f"R{n + 1:02d}.jpg")
        shutil.copyfile(base, path)
        args += ["-q", "-overwrite_original", f"-DateTimeOriginal=2024:07:02 09:{n:02d}:00", path, "-execute"]
        paths.append(path)
    exiftool_batch(folder, args)
    os.remove(base)
    return paths


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--rounds", type=int, default=8)
    add_results_options(parser)
    opts = parser.parse_args()
    fe.BINARY = os.path.abspath(opts.binary)
    fe.ARTIFACTS = tempfile.mkdtemp(prefix="ostrel-bench-crop-")

    out = {"photo": f"{W}x{H}", "machine": machine()}
    mock = fd.mock_without_terms()
    home = tempfile.mkdtemp(prefix="ostrel-bench-crop-")
    try:
        fe.write_central_override(home, mock.url)
        files = make_photos(os.path.join(home, "Appareil"), opts.rounds)
        catalog = os.path.join(home, "Cabinet", "Catalogue")
        s = Session(fe.BINARY, home=home)
        s.xvfb = Xvfb(2560, 1600)
        ids = {}

        def fill(s):
            patient = s.ok("patient_create", {"params": {"nom": "Banc", "prenom": "Recadrage"}})
            session = s.ok("session_create", {"params": {"patientId": patient, "title": TITLE, "specialtyId": "ortho"}})
            imported = s.ok("ingest_import_files", {"paths": files, "patientId": patient, "sessionId": session})
            by_name = {x["filename"]: x["id"] for x in imported}
            ids.update(patient=patient, session=session, photos=[by_name[os.path.basename(f)] for f in files])

        with s:
            p = fe.Page(s)
            ed = se.Screen(s)
            se.sign_in_and_fill(s, p, catalog, fill)
            window_1920(s, out)
            click_patient(s, p, ids['patient'], TITLE)
            se.open_session(s, p, TITLE)
            records = {x["id"]: x for x in s.ok("photo_list_by_session", {"sessionId": ids["session"]})}
            out["proxy"] = f"{records[ids['photos'][0]]['width']}x{records[ids['photos'][0]]['height']}"
            # Every strip thumbnail drawn before measuring.
            wait_until(lambda: s.script("return [...document.querySelectorAll('.fs-item[data-photo-id] img')]"
                                        ".every(i => i.complete && i.naturalWidth > 0)"), 60, 0.2,
                       what="the strip thumbnails")

            rounds = []
            for r, photo in enumerate(ids["photos"]):
                fmt_label, ratio = FORMATS[r % len(FORMATS)]
                ed.click_item(photo)
                ed.wait_current(photo)
                ed.wait_drawn(photo, timeout=60)
                time.sleep(0.8)  # the neighbours' prefetch settles
                ed.button_titled("Recadrer")
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=crop-frame]')"), 15, 0.05,
                           what="the crop frame")
                s.script("[...document.querySelectorAll('[data-testid=crop-panel] button')]"
                         ".find(b => b.textContent.trim() === arguments[0]).click()", fmt_label)
                time.sleep(0.3)
                res = s.async_script(APPLY, photo)
                if res.get("natural"):
                    w, h = res["natural"]
                    res["ratioOk"] = abs(w / h - ratio) / ratio < 0.03
                res["format"] = fmt_label
                rounds.append(res)
                print(json.dumps(res), flush=True)
                time.sleep(0.5)
            out["rounds"] = rounds
            out["apply_to_strip_ms"] = stats([x.get("ms") for x in rounds if x.get("ratioOk")])
            out["src_changed_ms"] = stats([x.get("srcChanged") for x in rounds if x.get("ratioOk")])
            out["tool_closed_ms"] = stats([x.get("closed") for x in rounds])
            out["wrong_or_missing"] = [x for x in rounds if not x.get("ratioOk")]
            fe.shot(s, "01-cropped", "bench-crop")
            note_gpu_and_load(s, out)
    finally:
        drop_home(mock, home)
    report(opts, out, render_table, append_results)


def render_table(out):
    main_, src, closed = out.get("apply_to_strip_ms"), out.get("src_changed_ms"), out.get("tool_closed_ms")
    rows = [
        ("\"Appliquer\" → new strip thumbnail loaded, median / p95 / max", f"{fmt(main_)} / {fmt(main_, 'p95')} / {fmt(main_, 'max')}", "≤ 1500 ms"),
        ("\"Appliquer\" → the item given the new thumbnail's address (before it loads), median", fmt(src), ""),
        ("\"Appliquer\" → crop tool closed (history and list read again), median", fmt(closed), ""),
        ("rounds without the right thumbnail", str(len(out.get("wrong_or_missing") or [])), "0"),
    ]
    return markdown_table(rows)


def append_results(path, out, table):
    section = [f"## Crop — {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} — photos {out.get('photo')}, proxy {out.get('proxy')}",
               "",
               "`bench/editor/crop_bench.py`: one crop per photo from the \"Recadrage\" panel (formats 1:1, 16:9, 4:3, "
               "21:9 in turn), timed in the page from the click on \"Appliquer\" to the photo's filmstrip item "
               "showing a new thumbnail, loaded, of the format's shape.",
               "",
               machine_text(out) + f"window {json.dumps(out.get('window'))}.",
               "", table, "",
               *raw_figures(out)]
    append_section(path, section)


if __name__ == "__main__":
    main()
