#!/usr/bin/env python3
"""The session screen over a 500-photo session, in the real window (the
end-to-end harness, signed in against the loopback central-service
stand-in). Measured in the page:

- opening the session (click on its row) to the first thumbnails drawn in
  the filmstrip, against `photo_list_by_session` alone called from the page;
- the next photo once its neighbours are prefetched: arrow key to the new
  base frame drawn (the viewer's `data-frame-seq`), and the same without
  waiting for the prefetch;
- a slider move to the redrawn preview with the window 1920 px wide, against
  the engine's own `X-Render-Ms` for that frame;
- page memory with 16 panes in the multi-view (`performance.memory` when the
  web view has it, the screen's "[Heap]" probe, and the resident size of the
  web content process).

    tests/settings/keyring_session.sh python3 bench/editor/session_bench.py \
        --binary build/ostrel [--photos 500] [--rounds 15] [--results bench/editor/RESULTS.md]

Not run by ctest. Prints a table and writes the figures into RESULTS.md
(newest run first) with the date and the machine."""
import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "e2e"))
sys.path.insert(0, os.path.join(TESTS, "tools", "central_mock"))
sys.path.insert(0, os.path.join(TESTS, "frontend"))
from ostrel_e2e import Session, Xvfb, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import test_session_editor as se  # noqa: E402
from bench_common import (  # noqa: E402
    add_results_options, click_patient, drop_home, exiftool_batch, fmt, machine_text, markdown_table,
    note_gpu_and_load, raw_figures, report, window_1920)

TITLE = "Séance de 500 photos"
COLOURS = ["#a04040", "#40a040", "#4040a0", "#a0a040", "#a040a0", "#40a0a0", "#806040", "#604080", "#408060", "#907050"]

# ---- the photos ----


def make_photos(folder, count, size):
    """`count` JPEGs: ten distinct pictures copied, each copy with its own
    EXIF shooting time (one exiftool run), so every file is distinct."""
    os.makedirs(folder, exist_ok=True)
    bases = []
    for i, colour in enumerate(COLOURS):
        path = os.path.join(folder, f"base-{i}.jpg")
        subprocess.run(["convert", "-size", size, f"gradient:{colour}-#181818", "-attenuate", "0.4", "+noise",
                        "Gaussian", "-fill", "#e0d0c0", "-draw", "circle 50%,50% 60%,60%", "-quality", "88", path],
                       check=True)
        bases.append(path)
    paths, args = [], []
    start = datetime.datetime(2024, 3, 12, 9, 0, 0)
    for n in range(count):
        path = os.path.join(folder, f"IMG_{n + 1:04d}.jpg")
        shutil.copyfile(bases[n % len(bases)], path)
        when = (start + datetime.timedelta(seconds=7 * n)).strftime("%Y:%m:%d %H:%M:%S")
        args += ["-q", "-overwrite_original", "-ISO=200", "-ExposureTime=1/125", "-FNumber=8",
                 f"-DateTimeOriginal={when}", path, "-execute"]
        paths.append(path)
    exiftool_batch(folder, args)
    for b in bases:
        os.remove(b)
    return paths


# ---- figures ----


def stats(values):
    values = [v for v in values if isinstance(v, (int, float))]
    if not values:
        return None
    ordered = sorted(values)
    p95 = ordered[min(len(ordered) - 1, int(round(0.95 * (len(ordered) - 1))))]
    return {"n": len(values), "median": round(statistics.median(values), 1), "p95": round(p95, 1),
            "min": round(ordered[0], 1), "max": round(ordered[-1], 1)}


class RssSampler:
    """Samples the web process's resident size every 250 ms; keeps the peak."""

    def __init__(self, s):
        self.s, self.peak, self.stop_flag = s, 0.0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop_flag.is_set():
            self.peak = max(self.peak, self.s.web_rss_mib())
            self.stop_flag.wait(0.25)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        self.thread.join()


def machine():
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu": model, "load": " ".join(f"{x:.1f}" for x in os.getloadavg())}


# ---- in the page ----

# Records, for every preview frame the page fetches, the engine's render time
# by frame sequence (the page reads the same headers).
FETCH_PROBE = """
if (!window.__benchFrames) {
  window.__benchFrames = {};
  const original = window.fetch.bind(window);
  window.fetch = async function (input, init) {
    const res = await original(input, init);
    try {
      const url = typeof input === 'string' ? input : (input && input.url) || String(input);
      if (url.includes('frame')) {
        const seq = res.headers.get('X-Frame-Seq');
        window.__benchFrames[seq] = {renderMs: Number(res.headers.get('X-Render-Ms')), out: res.headers.get('X-Out'),
                                     status: res.status, at: performance.now()};
      }
    } catch (e) { /* measuring never breaks the page */ }
    return res;
  };
}
return true;
"""

OPEN = """
const [title, done] = [arguments[0], arguments[arguments.length - 1]];
const row = [...document.querySelectorAll('.session-row')].find(e => e.textContent.includes(title));
if (!row) { done({error: 'no session row'}); return; }
const r = {};
const visibleLoaded = () => {
  const items = [...document.querySelectorAll('.fs-item[data-photo-id]')];
  const vw = window.innerWidth, vh = window.innerHeight;
  const shown = items.filter(e => { const b = e.getBoundingClientRect();
    return b.width > 0 && b.right > 0 && b.left < vw && b.bottom > 0 && b.top < vh; });
  if (!shown.length) return false;
  r.visibleItems = shown.length;
  return shown.every(e => { const i = e.querySelector('img'); return !!i && i.complete && i.naturalWidth > 0; });
};
const t0 = performance.now();
let last = 0;
r.longestBlockedMs = 0;  // the longest time the page's thread gave the poll no turn
const tick = () => {
  const now = performance.now() - t0;
  r.longestBlockedMs = Math.max(r.longestBlockedMs, Math.round(now - last));
  last = now;
  const root = document.querySelector('[data-testid=session-editor]');
  if (root && r.loaded === undefined && root.getAttribute('data-loading') !== 'true') r.loaded = now;
  if (r.items === undefined && document.querySelector('.fs-item[data-photo-id]')) r.items = now;
  if (r.firstThumb === undefined && [...document.querySelectorAll('.fs-item[data-photo-id] img')]
      .some(i => i.complete && i.naturalWidth > 0)) r.firstThumb = now;
  if (r.thumbs === undefined && visibleLoaded()) r.thumbs = now;
  const v = document.querySelector('[data-testid=viewer]');
  if (r.firstFrame === undefined && v && v.getAttribute('data-frame-seq')) r.firstFrame = now;
  if ((r.thumbs !== undefined && r.firstFrame !== undefined) || now > 60000) {
    r.count = document.querySelectorAll('.fs-item[data-photo-id]').length;
    // The drawn frame after the last change.
    requestAnimationFrame(() => done(r));
    return;
  }
  setTimeout(tick, 2);
};
row.click();
tick();
"""

LIST = """
const [sessionId, done] = [arguments[0], arguments[arguments.length - 1]];
const t0 = performance.now();
window.__OSTREL__.invoke('photo_list_by_session', {sessionId}).then(
  rows => done({ms: performance.now() - t0, count: rows.length}), e => done({error: String(e)}));
"""

# Waits for the viewer to show `target` (or, with null, any other photo) with
# a base frame other than the one drawn now; `action` starts it.
AWAIT_FRAME = """
const [action, arg, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
const viewer = () => document.querySelector('[data-testid=viewer]');
const v0 = viewer();
if (!v0) { done({error: 'no viewer'}); return; }
const from = v0.getAttribute('data-photo-id'), seq0 = v0.getAttribute('data-frame-seq');
let target = from;
if (action === 'next') {
  const ids = [...document.querySelectorAll('.fs-item[data-photo-id]')].map(e => e.dataset.photoId);
  target = ids[ids.indexOf(from) + 1];
  if (!target) { done({error: 'no next photo'}); return; }
}
let finished = false, mo = null, timer = null, t0 = 0;
const finish = (r) => { if (finished) return; finished = true; if (mo) mo.disconnect(); clearTimeout(timer); done(r); };
const check = () => {
  const v = viewer();
  if (!v || v.getAttribute('data-photo-id') !== target) return;
  const seq = v.getAttribute('data-frame-seq');
  if (seq && seq !== seq0) finish({ms: performance.now() - t0, from, to: target, seq});
};
mo = new MutationObserver(check);
mo.observe(document.body, {subtree: true, childList: true, attributes: true, attributeFilter: ['data-photo-id', 'data-frame-seq']});
timer = setTimeout(() => finish({error: 'timeout', from, to: target}), 15000);
t0 = performance.now();
if (action === 'next') {
  document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowRight', code: 'ArrowRight', bubbles: true, cancelable: true}));
} else {
  const r = document.querySelector(`input[type=range][aria-label="${arg.label}"]`);
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(r, String(arg.value));
  r.dispatchEvent(new Event('input', {bubbles: true}));
  r.dispatchEvent(new Event('change', {bubbles: true}));
}
"""

PAGE_MEMORY = """
const m = performance.memory;
let canvasBytes = 0; const canvases = [...document.querySelectorAll('canvas')];
canvases.forEach(c => canvasBytes += (c.width || 0) * (c.height || 0) * 4);
let imageBytes = 0; const images = [...document.images];
images.forEach(i => imageBytes += (i.naturalWidth || 0) * (i.naturalHeight || 0) * 4);
return {performanceMemory: m ? {usedMb: Math.round(m.usedJSHeapSize / 1048576), totalMb: Math.round(m.totalJSHeapSize / 1048576)} : null,
        canvases: canvases.length, canvasMb: Math.round(canvasBytes / 1048576),
        images: images.length, imagesDecodedMb: Math.round(imageBytes / 1048576),
        panes: document.querySelectorAll('[data-testid=multi-view] [data-testid=multi-pane]').length,
        frames: Object.keys(window.__benchFrames || {}).length};
"""


def heap_lines(s):
    out = []
    for line in s.log_text().splitlines():
        if "[Heap]" in line and "{" in line:
            try:
                out.append(json.loads(line[line.index("{"):]))
            except ValueError:
                pass
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--photos", type=int, default=500)
    parser.add_argument("--size", default="2400x1600", help="pixel size of the generated JPEGs")
    parser.add_argument("--rounds", type=int, default=15)
    add_results_options(parser)
    opts = parser.parse_args()
    fe.BINARY = os.path.abspath(opts.binary)
    fe.ARTIFACTS = tempfile.mkdtemp(prefix="ostrel-bench-shots-")

    out = {"photos": opts.photos, "size": opts.size, "machine": machine()}
    mock = fd.mock_without_terms()
    home = tempfile.mkdtemp(prefix="ostrel-bench-editor-")
    try:
        fe.write_central_override(home, mock.url)
        t = time.monotonic()
        files = make_photos(os.path.join(home, "Appareil"), opts.photos, opts.size)
        out["generate_s"] = round(time.monotonic() - t, 1)
        log(out)
        catalog = os.path.join(home, "Cabinet", "Catalogue")
        s = Session(fe.BINARY, home=home)
        s.xvfb = Xvfb(2560, 1600)  # room for a 1920 px wide window
        ids = {}

        def fill(s):
            patient = s.ok("patient_create", {"params": {"nom": "Banc", "prenom": "Essai"}})
            session = s.ok("session_create", {"params": {"patientId": patient, "title": TITLE, "specialtyId": "ortho"}})
            began = time.monotonic()
            for k in range(0, len(files), 25):
                s.ok("ingest_import_files", {"paths": files[k:k + 25], "patientId": patient, "sessionId": session})
            out["import_s"] = round(time.monotonic() - began, 1)
            ids.update(patient=patient, session=session)

        with s:
            p = fe.Page(s)
            se.sign_in_and_fill(s, p, catalog, fill)
            log(out)
            s.script("localStorage.setItem('ostrelHeapProbe', '1')")
            window_1920(s, out)
            s.script(FETCH_PROBE)
            click_patient(s, p, ids['patient'], TITLE)

            # ---- open to the first thumbnails drawn ----
            opened = s.async_script(OPEN, TITLE)
            out["open"] = opened
            lists = [s.async_script(LIST, ids["session"]) for _ in range(5)]
            out["photo_list_by_session_ms"] = stats([x.get("ms") for x in lists])
            if opened.get("thumbs") is not None and out["photo_list_by_session_ms"]:
                out["open_to_thumbs_over_list"] = round(opened["thumbs"] / out["photo_list_by_session_ms"]["median"], 2)
            log(out)
            if not s.script("return !!document.querySelector('[data-testid=session-editor]')"):
                raise SystemExit("the session screen did not open; the page reads:\n" + p.text()[:800])
            fe.shot(s, "01-opened", "bench-editor")

            # ---- next photo, prefetched and not ----
            warm, cold = [], []
            for _ in range(opts.rounds):
                time.sleep(1.5)  # the neighbours' prefetch (150 ms and 1200 ms)
                warm.append(s.async_script(AWAIT_FRAME, "next", None))
            for _ in range(opts.rounds):
                cold.append(s.async_script(AWAIT_FRAME, "next", None))  # pressed as soon as the frame is drawn
                time.sleep(0.02)
            out["next_prefetched_ms"] = stats([x.get("ms") for x in warm])
            out["next_not_prefetched_ms"] = stats([x.get("ms") for x in cold])
            out["next_errors"] = [x for x in warm + cold if "error" in x][:3]
            log(out)

            # ---- slider to redrawn preview, window 1920 px wide ----
            ed = se.Screen(s)
            ed.slider("Exposition")
            time.sleep(1.0)
            moves, ratios, renders = [], [], []
            for r in range(opts.rounds):
                value = [0.5, 0.0][r % 2] + 0.05 * (r // 2 % 5)
                res = s.async_script(AWAIT_FRAME, "slider", {"label": "Exposition", "value": round(value, 2)})
                if "ms" not in res:
                    moves.append(res)
                    continue
                frame = s.script("return (window.__benchFrames || {})[arguments[0]] || null", res["seq"])
                res["frame"] = frame
                moves.append(res)
                if frame and frame.get("renderMs") is not None:
                    renders.append(frame["renderMs"])
                    ratios.append(res["ms"] / max(frame["renderMs"], 1))
                time.sleep(0.6)
            out["slider_to_frame_ms"] = stats([m.get("ms") for m in moves])
            out["slider_engine_render_ms"] = stats(renders)
            out["slider_over_render"] = stats(ratios)
            out["slider_frame_out"] = next((m["frame"]["out"] for m in moves if m.get("frame")), None)
            out["slider_errors"] = [m for m in moves if "error" in m][:3]
            out["canvas"] = s.script("const c = document.querySelector('[data-testid=viewer-canvas]');"
                                     "return c ? {width: c.width, height: c.height} : null")
            log(out)
            fe.shot(s, "02-slider", "bench-editor")

            # ---- memory with 16 panes ----
            out["memory_single"] = s.script(PAGE_MEMORY)
            out["memory_single"]["webProcessRssMb"] = s.web_rss_mib()
            heap_before = len(heap_lines(s))
            with RssSampler(s) as sampler:
                t0 = time.monotonic()
                ed.key("a", ctrl=True)
                try:
                    wait_until(lambda: s.script(PAGE_MEMORY)["panes"] >= 16, 20, 0.1, what="16 panes")
                    out["sixteen_panes_s"] = round(time.monotonic() - t0, 2)
                except TimeoutError:
                    out["sixteen_panes_s"] = None
                # Until the panes stop fetching frames (2 s without a new one), at most 40 s.
                last, still = -1, time.monotonic()
                while time.monotonic() - t0 < 40:
                    n = s.script("return Object.keys(window.__benchFrames || {}).length")
                    if n != last:
                        last, still = n, time.monotonic()
                    elif time.monotonic() - still > 2:
                        break
                    time.sleep(0.2)
                out["sixteen_panes_settled_s"] = round(time.monotonic() - t0, 2)
                peak_page = s.script(PAGE_MEMORY)
                try:
                    wait_until(lambda: len(heap_lines(s)) > heap_before, 25, 0.5, what="a [Heap] line")
                except TimeoutError:
                    pass
                fe.shot(s, "03-sixteen-panes", "bench-editor")
            peak_page["webProcessRssMbPeak"] = sampler.peak
            lines = heap_lines(s)
            peak_page["heapProbe"] = lines[-1] if len(lines) > heap_before else None
            peak_page["heapProbeLines"] = len(lines)
            out["memory_16_panes"] = peak_page
            log(out)
            out["shots"] = fe.ARTIFACTS
            note_gpu_and_load(s, out)
    finally:
        drop_home(mock, home)
    report(opts, out, render_table, write_results)


def log(out):
    print(json.dumps(out, ensure_ascii=False), file=sys.stderr, flush=True)


def render_table(out):
    o = out.get("open") or {}
    lst = out.get("photo_list_by_session_ms")
    mem = out.get("memory_16_panes") or {}
    heap = mem.get("heapProbe") or {}
    pm = mem.get("performanceMemory")
    rows = [
        ("open → first thumbnails drawn (visible strip)", f"{o.get('thumbs', '—')}", "≤ 1000 ms"),
        ("open → spinner gone / first thumbnail / first base frame",
         f"{o.get('loaded', '—')} / {o.get('firstThumb', '—')} / {o.get('firstFrame', '—')}", ""),
        ("open: longest stretch the page's thread was busy", f"{o.get('longestBlockedMs', '—')}", ""),
        ("`photo_list_by_session` from the page, median", fmt(lst), ""),
        ("open → thumbnails ÷ listing", f"{out.get('open_to_thumbs_over_list', '—')}", ""),
        ("next photo, prefetched: key → base frame, median / p95",
         f"{fmt(out.get('next_prefetched_ms'))} / {fmt(out.get('next_prefetched_ms'), 'p95')}", "≤ 100 ms"),
        ("next photo, not prefetched, median / p95",
         f"{fmt(out.get('next_not_prefetched_ms'))} / {fmt(out.get('next_not_prefetched_ms'), 'p95')}", ""),
        ("slider → redrawn preview (1920 px window), median / p95",
         f"{fmt(out.get('slider_to_frame_ms'))} / {fmt(out.get('slider_to_frame_ms'), 'p95')}", "≤ 50 ms"),
        ("engine `X-Render-Ms` of those frames, median", fmt(out.get("slider_engine_render_ms")), ""),
        ("slider latency ÷ render time, median", fmt(out.get("slider_over_render")), "≤ 1.5"),
        ("16 panes: web process resident peak (MiB)", f"{mem.get('webProcessRssMbPeak', '—')}", ""),
        ("16 panes: JS heap (performance.memory / [Heap])",
         f"{(pm or {}).get('usedMb') or '—'} / {heap.get('jsUsedMb') or '—'}", ""),
        ("16 panes: canvases, MiB / images decoded, MiB / ledger MiB",
         f"{mem.get('canvasMb', '—')} / {mem.get('imagesDecodedMb', '—')} / {heap.get('ledgerMb', '—')}", ""),
    ]
    return markdown_table(rows)


HEADER = """# Session screen bench

`bench/editor/session_bench.py` (run by hand, inside
`tests/settings/keyring_session.sh`): a session of 500 generated JPEGs
imported with `ingest_import_files`, opened in the real window through the
end-to-end harness (Xvfb, WebKitWebDriver), timings taken in the page with
`performance.now()`; frames are detected through the viewer's
`data-frame-seq`, engine render times through the `X-Render-Ms` header of the
same frames. Newest run first.
"""


def write_results(path, out, table):
    section = [f"## {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} — {out['photos']} photos of {out['size']}",
               "",
               machine_text(out) +
               f"window {json.dumps(out.get('window'))}; preview canvas {json.dumps(out.get('canvas'))}, "
               f"frame output {out.get('slider_frame_out')}. Generation {out.get('generate_s')} s, "
               f"import {out.get('import_s')} s.",
               "", table, "",
               *raw_figures({k: v for k, v in out.items() if k != "shots"})]
    previous = ""
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        at = text.find("\n## ")
        previous = text[at + 1:] if at >= 0 else ""
    with open(path, "w", encoding="utf-8") as f:
        f.write(HEADER + "\n" + "\n".join(section) + ("\n" + previous if previous else ""))


if __name__ == "__main__":
    main()
