#!/usr/bin/env python3
"""The export screen's face landmarker in the real window, beside references
measured in the same page.

    tests/settings/keyring_session.sh python3 bench/analysis/landmarker_bench.py \\
        [--binary build/ostrel] [--photos 6] [--no-write]

A session of --photos portraits (tests/fixtures/portrait.jpg enlarged to
1600 x 1600, each copy scaled and shifted a little) is opened on the export
screen, which looks for the eyes of every photo one after the other. From
the page's "[perf] faceLandmarker" lines: the landmarker's creation, its
first detection and the later ones. Side by side in the same page and on
the same developed previews: the fetch and WebAssembly compile of the same
runtime with the same model fetched (what any page running this library
pays before its first detection), and the back end's detector through
`anonymize_detect_eyes` (its first call loads the model). Memory: the web
process's resident size before the export screen and after the detections,
and the program's after the back end's calls. Load noted with
bench/lib/load_guard.py."""
import argparse
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
sys.path.insert(0, os.path.join(TOP, "tests", "tools", "central_mock"))
sys.path.insert(0, os.path.join(TOP, "tests", "frontend"))
sys.path.insert(0, os.path.join(TOP, "bench", "lib"))
from ostrel_e2e import Session, wait_until  # noqa: E402
import load_guard  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import test_session_editor as se  # noqa: E402

PORTRAIT = os.path.join(TOP, "tests", "fixtures", "portrait.jpg")
TITLE = "Portraits"
PERF = re.compile(r"\[perf\] faceLandmarker : (création|détection) \| (\{.*\})")

REFERENCE_PAGE = """
const done = arguments[arguments.length - 1];
(async () => {
  const t0 = performance.now();
  const wasm = await fetch('/mediapipe/wasm/vision_wasm_internal.wasm');
  await WebAssembly.compileStreaming(wasm);
  const t1 = performance.now();
  const model = await (await fetch('/mediapipe/face_landmarker.task')).arrayBuffer();
  const t2 = performance.now();
  done({compile_ms: t1 - t0, model_ms: t2 - t1, model_bytes: model.byteLength});
})().catch((e) => done({error: String(e)}));"""

BACK_END = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
window.__OSTREL__.invoke('anonymize_detect_eyes', {imagePath: arguments[0]})
  .then((a) => done({ms: performance.now() - t0, regions: a.regions.length, width: a.imageWidth}),
        (e) => done({error: String(e)}));"""


def make_photos(folder, count):
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"portrait-{i + 1}.jpg")
        s, dx, dy = 1 - 0.04 * i, 12 * i, -8 * i
        subprocess.run(["convert", PORTRAIT, "-resize", "1600x1600", "-virtual-pixel", "background",
                        "-background", "rgb(128,128,128)", "-distort", "SRT", f"800,800 {s} 0 {800 + dx},{800 + dy}",
                        "-quality", "90", path], check=True)
        paths.append(path)
    return paths


def process_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return round(next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024, 1)


def run(binary, count):
    mock = fd.mock_without_terms()
    home = tempfile.mkdtemp(prefix="ostrel-bench-landmarker-")
    try:
        fe.write_central_override(home, mock.url)
        files = make_photos(os.path.join(home, "Appareil"), count)
        ids = {}

        def fill(s):
            patient = s.ok("patient_create", {"params": {"nom": "Banc", "prenom": "Essai"}})
            session = s.ok("session_create", {"params": {"patientId": patient, "title": TITLE, "specialtyId": "ortho"}})
            for x in s.ok("ingest_import_files", {"paths": files, "patientId": patient, "sessionId": session}):
                ids[x["filename"]] = x["id"]
            ids["__patient"] = patient

        with Session(binary, home=home) as s:
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, os.path.join(home, "Cabinet", "Catalogue"), fill)
            fe.FirstRunAndDeepLink.click_css(s, f".patient-row[data-patient-id='{ids['__patient']}']")
            p.wait_text(TITLE)
            se.open_session(s, p, TITLE)
            ed = se.Screen(s)
            wait_until(lambda: len(ed.strip()) == count, 60, 0.2, what="the photos in the strip")
            web_before = s.web_rss_mib()
            ed.key("a", ctrl=True)
            ed.key("e", ctrl=True)

            def perf():
                return [(kind, json.loads(data)) for kind, data in PERF.findall(s.log_text())]
            wait_until(lambda: sum(1 for k, _ in perf() if k == "détection") >= count, 600, 0.5,
                       what="every photo searched")
            web_after = s.web_rss_mib()
            lines = perf()
            created = next(d["ms"] for k, d in lines if k == "création")
            detections = [d["ms"] for k, d in lines if k == "détection"][:count]
            size = next(d for k, d in lines if k == "détection")
            found = s.log_text().count("[faceLandmarker] 1 visage(s), 1 bande(s)")

            page_ref = [s.async_script(REFERENCE_PAGE) for _ in range(3)]
            previews = [s.ok("composition_preview", {"photoId": ids[os.path.basename(f)]}) for f in files]
            back = [s.async_script(BACK_END, path) for path in previews]
            program_rss = process_rss_mib(s.app_pid())
        return {
            "photos": count,
            "preview": f"{size.get('largeur')} x {size.get('hauteur')}",
            "faces_found": found,
            "creation_ms": created,
            "first_detection_ms": detections[0],
            "later_detections_ms": detections[1:],
            "page_reference": page_ref,
            "back_end_ms": [round(b["ms"], 1) for b in back],
            "back_end_regions": [b.get("regions") for b in back],
            "web_rss_mib": {"before": web_before, "after": web_after},
            "program_rss_mib": program_rss,
        }
    finally:
        mock.stop()
        shutil.rmtree(home, ignore_errors=True)


def table(r):
    later = r["later_detections_ms"]
    later_med = statistics.median(later) if later else float("nan")
    compile_med = statistics.median(x["compile_ms"] for x in r["page_reference"])
    model_med = statistics.median(x["model_ms"] for x in r["page_reference"])
    back_first, back_later = r["back_end_ms"][0], statistics.median(r["back_end_ms"][1:] or [float("nan")])
    ref_first = compile_med + model_med
    rows = [
        ("landmarker's creation (runtime, model, graph on a page canvas)", f"{r['creation_ms']:.0f}",
         f"fetch + compile of the same runtime and fetch of the model: {ref_first:.0f}", f"{r['creation_ms'] / ref_first:.1f}"),
        ("first detection", f"{r['first_detection_ms']:.0f}", f"back end's first call (model load + detection): {back_first:.0f}",
         f"{r['first_detection_ms'] / back_first:.1f}"),
        (f"later detections (median of {len(later)})", f"{later_med:.0f}", f"back end's later calls (median): {back_later:.0f}",
         f"{later_med / back_later:.1f}"),
    ]
    out = ["| figure | page landmarker (ms) | reference, same page and previews (ms) | ratio |", "|---|---|---|---|"]
    out += [f"| {a} | {b} | {c} | {d} |" for a, b, c, d in rows]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(TOP, "build", "ostrel"))
    parser.add_argument("--photos", type=int, default=6)
    parser.add_argument("--results", default=os.path.join(HERE, "RESULTS.md"))
    parser.add_argument("--no-write", action="store_true")
    opts = parser.parse_args()
    watch = load_guard.LoadWatch()
    started = time.strftime("%d %b %Y, %H:%M UTC", time.gmtime())
    r = run(os.path.abspath(opts.binary), opts.photos)
    watch.finish()
    r["load"] = watch.as_dict()
    print(json.dumps(r, ensure_ascii=False, indent=1))
    text = table(r)
    print(text)
    print(watch.text())
    if opts.no_write:
        return
    section = [
        f"## The page's face landmarker, run of {started}", "",
        f"`bench/analysis/landmarker_bench.py`: {r['photos']} portraits on the export screen (previews "
        f"{r['preview']}), {r['faces_found']} faces found. Machine: {os.cpu_count()} processors "
        f"({platform.processor() or platform.machine()}), software GL (llvmpipe); {watch.text()}.", "",
        text, "",
        f"Memory: the web process {r['web_rss_mib']['before']} MiB before the export screen, "
        f"{r['web_rss_mib']['after']} MiB after the detections; the program {r['program_rss_mib']} MiB after "
        "the back end's calls.", "",
        "<details><summary>raw figures</summary>", "", "```json", json.dumps(r, ensure_ascii=False, indent=1),
        "```", "", "</details>", "",
    ]
    with open(opts.results, "a", encoding="utf-8") as f:
        f.write("\n" + "\n".join(section))


if __name__ == "__main__":
    main()
