#!/usr/bin/env python3
"""The brush of the local zones, in the real window (the end-to-end harness,
signed in against the loopback central-service stand-in), on a photo whose
proxy is 1920 px wide. Measured in the page:

- brush release to zone overlay drawn: a real pointer stroke on the viewer
  (W3C actions), from its `pointerup` to the masking tool drawing the
  overlay answered for that stroke (the tool's probe element in the viewer
  records the sequence and the `performance.now()` of each overlay drawn);
- `local_mask_preview`'s own time for the same mask, called directly from
  the page (its round trip through the bridge), and, from the probe's stamps,
  how the release → overlay time splits: release → request sent, the tool's
  own request → answer, answer → overlay drawn.

Goals: release → overlay ≤ 150 ms, and ≤ 2 × the preview's own time.

    tests/settings/keyring_session.sh python3 bench/editor/brush_bench.py \
        --binary build/ostrel [--rounds 12] [--results bench/editor/RESULTS.md]

Not run by ctest. Prints a table and appends a "Pinceau" section to
RESULTS.md with the date and the machine."""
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
    add_results_options, append_section, click_patient, drop_home, fmt, machine_text,
    markdown_table, note_gpu_and_load, raw_figures, report, window_1920)

TITLE = "Banc du pinceau"
W, H = 1920, 1280

# Records each pointerup of the page (capturing, before the tool sees it).
PROBE = """
if (!window.__brush) {
  window.__brush = {ups: []};
  window.addEventListener('pointerup', () => window.__brush.ups.push(performance.now()), true);
}
return true;
"""

PROBE_STATE = """
const p = document.querySelector('[data-testid=mask-overlay-probe]');
if (!p) return null;
const d = p.dataset, n = (v) => v === undefined ? null : Number(v);
return {seq: d.drawnSeq || null, at: n(d.drawnAt), askedSeq: d.askedSeq || null, askedAt: n(d.askedAt),
        answeredSeq: d.answeredSeq || null, answeredAt: n(d.answeredAt), decodedSeq: d.decodedSeq || null,
        decodedAt: n(d.decodedAt)};
"""

DIRECT = """
const [mask, proxyPath, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
const t0 = performance.now();
window.__OSTREL__.invoke('local_mask_preview', {proxyPath, mask, contour: false}).then(
  url => done({ms: performance.now() - t0, bytes: url.length}), e => done({error: String(e)}));
"""


def make_photo(folder):
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "pinceau.jpg")
    subprocess.run(["convert", "-size", f"{W}x{H}", "gradient:#c09080-#402020", "-attenuate", "0.3", "+noise", "Gaussian",
                    "-fill", "#e8dcd0", "-draw", "circle 960,640 1160,640", "-quality", "90", path], check=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2024:07:01 09:00:00", path], check=True)
    return path


def image_size(path):
    out = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True)
    w, h = out.stdout.split()
    return int(w), int(h)


def stroke(s, y):
    """A left-button stroke across the photo at the height fraction `y`."""
    r = s.script("""
        const r = document.querySelector('[data-testid=viewer]').getBoundingClientRect();
        const fit = Math.min(r.width / arguments[0], r.height / arguments[1]);
        const w = arguments[0] * fit, h = arguments[1] * fit;
        return {left: r.left + (r.width - w) / 2, top: r.top + (r.height - h) / 2, width: w, height: h};""", W, H)
    pts = [(r["left"] + fx * r["width"], r["top"] + y * r["height"]) for fx in (0.25, 0.4, 0.55, 0.7)]
    acts = [{"type": "pointerMove", "duration": 0, "origin": "viewport", "x": round(pts[0][0]), "y": round(pts[0][1])},
            {"type": "pointerDown", "button": 0}]
    for (x0, y0), (x1, y1) in zip(pts, pts[1:]):
        for k in range(1, 7):
            t = k / 6
            acts.append({"type": "pointerMove", "duration": 10, "origin": "viewport",
                         "x": round(x0 + (x1 - x0) * t), "y": round(y0 + (y1 - y0) * t)})
    acts.append({"type": "pointerUp", "button": 0})
    s._request("POST", f"/session/{s.session_id}/actions",
               {"actions": [{"type": "pointer", "id": "souris", "parameters": {"pointerType": "mouse"}, "actions": acts}]})
    s._request("DELETE", f"/session/{s.session_id}/actions")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--rounds", type=int, default=12)
    add_results_options(parser)
    opts = parser.parse_args()
    fe.BINARY = os.path.abspath(opts.binary)
    fe.ARTIFACTS = tempfile.mkdtemp(prefix="ostrel-bench-brush-")

    out = {"photo": f"{W}x{H}", "machine": machine()}
    mock = fd.mock_without_terms()
    home = tempfile.mkdtemp(prefix="ostrel-bench-brush-")
    try:
        fe.write_central_override(home, mock.url)
        photo = make_photo(os.path.join(home, "Appareil"))
        catalog = os.path.join(home, "Cabinet", "Catalogue")
        s = Session(fe.BINARY, home=home)
        s.xvfb = Xvfb(2560, 1600)
        ids = {}

        def fill(s):
            patient = s.ok("patient_create", {"params": {"nom": "Banc", "prenom": "Pinceau"}})
            session = s.ok("session_create", {"params": {"patientId": patient, "title": TITLE, "specialtyId": "ortho"}})
            imported = s.ok("ingest_import_files", {"paths": [photo], "patientId": patient, "sessionId": session})
            ids.update(patient=patient, session=session, photo=imported[0]["id"])

        with s:
            p = fe.Page(s)
            ed = se.Screen(s)
            se.sign_in_and_fill(s, p, catalog, fill)
            window_1920(s, out)
            click_patient(s, p, ids['patient'], TITLE)
            se.open_session(s, p, TITLE)
            ed.wait_current(ids["photo"])
            ed.wait_drawn(ids["photo"], timeout=60)
            record = {x["id"]: x for x in s.ok("photo_list_by_session", {"sessionId": ids["session"]})}[ids["photo"]]
            proxy = record["proxyPath"]
            out["proxy"] = "x".join(map(str, image_size(proxy)))
            s.script(PROBE)

            s.script("[...document.querySelectorAll('section[aria-label=Calques] .mk-add button')]"
                     ".find(b => b.textContent.trim() === 'Pinceau').click()")
            wait_until(lambda: s.script(PROBE_STATE) is not None, 15, 0.1, what="the masking tool on the viewer")
            # The first overlay (the empty zone) before measuring.
            wait_until(lambda: (s.script(PROBE_STATE) or {}).get("seq"), 15, 0.05, what="the first overlay")
            time.sleep(0.5)

            rounds = []
            for r in range(opts.rounds):
                before = s.script(PROBE_STATE)["seq"]
                ups = s.script("return window.__brush.ups.length")
                stroke(s, 0.2 + 0.6 * r / max(1, opts.rounds - 1))
                try:
                    state = wait_until(lambda: (lambda st: st if st["seq"] != before else None)(s.script(PROBE_STATE)),
                                       10, 0.01, what="the overlay of the stroke")
                except TimeoutError:
                    rounds.append({"error": "no overlay drawn"})
                    continue
                time.sleep(0.3)
                up = s.script("return window.__brush.ups[arguments[0]]", ups)
                same = state["askedSeq"] == state["seq"] and state["answeredSeq"] == state["seq"]
                rounds.append({"ms": state["at"] - up if up else None,
                               "upToAsked": state["askedAt"] - up if up and same else None,
                               "askedToAnswered": state["answeredAt"] - state["askedAt"] if same else None,
                               "answeredToDrawn": state["at"] - state["answeredAt"] if same else None,
                               "decodeMs": state["decodedAt"] - state["answeredAt"]
                               if same and state["decodedSeq"] == state["seq"] else None})
                time.sleep(0.4)
            out["rounds"] = rounds
            out["release_to_overlay_ms"] = stats([x.get("ms") for x in rounds])
            out["tool_preview_ms"] = stats([x.get("askedToAnswered") for x in rounds])
            out["up_to_asked_ms"] = stats([x.get("upToAsked") for x in rounds])
            out["answered_to_drawn_ms"] = stats([x.get("answeredToDrawn") for x in rounds])
            out["decode_ms"] = stats([x.get("decodeMs") for x in rounds])

            # The same mask (all the strokes) asked directly, one call at a time.
            rows = s.ok("photo_get_all_history", {"photoId": ids["photo"]})
            masks = [se.parse_value(e["parameterValue"]) for e in rows if e["parameterPath"] == "masks"][-1]
            direct = [s.async_script(DIRECT, masks[0], proxy) for _ in range(opts.rounds)]
            out["direct_preview_ms"] = stats([x.get("ms") for x in direct])
            out["direct_errors"] = [x for x in direct if "error" in x][:3]
            out["strokes"] = len(masks[0]["strokes"])
            med = out["release_to_overlay_ms"]["median"] if out["release_to_overlay_ms"] else None
            own = out["direct_preview_ms"]["median"] if out["direct_preview_ms"] else None
            out["release_over_preview"] = round(med / own, 2) if med and own else None
            fe.shot(s, "01-strokes", "bench-brush")
            note_gpu_and_load(s, out)
    finally:
        drop_home(mock, home)
    report(opts, out, render_table, append_results)


def render_table(out):
    rel, own, tool = out.get("release_to_overlay_ms"), out.get("direct_preview_ms"), out.get("tool_preview_ms")
    rows = [
        ("brush release → zone overlay drawn, median / p95", f"{fmt(rel)} / {fmt(rel, 'p95')}", "≤ 150 ms"),
        ("`local_mask_preview` called directly, same mask, median / p95", f"{fmt(own)} / {fmt(own, 'p95')}", ""),
        ("of which: release → request sent, median", fmt(out.get("up_to_asked_ms")), ""),
        ("of which: the tool's own `local_mask_preview` call (request → answer), median / p95",
         f"{fmt(tool)} / {fmt(tool, 'p95')}", ""),
        ("of which: answer → overlay drawn, median (of it the image decode)",
         f"{fmt(out.get('answered_to_drawn_ms'))} ({fmt(out.get('decode_ms'))})", ""),
        ("release → overlay ÷ direct preview, median", f"{out.get('release_over_preview', '—')}", "≤ 2"),
    ]
    return markdown_table(rows)


def append_results(path, out, table):
    section = [f"## Pinceau — {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} — proxy {out.get('proxy')}",
               "",
               "`bench/editor/brush_bench.py`: real pointer strokes on the viewer (W3C actions) with the zone tool on, "
               "from the stroke's `pointerup` to the overlay of that stroke drawn (a stroke's release asks for "
               "its overlay at once; other zone changes wait 60 ms), against `local_mask_preview` called directly from the page for the "
               f"same mask ({out.get('strokes')} strokes).",
               "",
               machine_text(out) + f"window {json.dumps(out.get('window'))}.",
               "", table, "",
               *raw_figures(out)]
    append_section(path, section)


if __name__ == "__main__":
    main()
