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
  window.__benchAsked = [];
  window.__benchAnswered = [];
  window.fetch = async function (input, init) {
    const url = typeof input === 'string' ? input : (input && input.url) || String(input);
    const askedAt = performance.now();
    if (url.includes('/frame?')) window.__benchAsked.push({at: askedAt, pane: new URL(url.replace('preview:', 'http:')).searchParams.get('pane')});
    let res;
    try {
      res = await original(input, init);
    } catch (e) {
      if (url.includes('/frame?')) window.__benchAnswered.push(performance.now());
      throw e;
    }
    try {
      if (url.includes('/frame?')) {
        window.__benchAnswered.push(performance.now());
        const seq = res.headers.get('X-Frame-Seq');
        window.__benchFrames[seq] = {renderMs: Number(res.headers.get('X-Render-Ms')), out: res.headers.get('X-Out'),
                                     status: res.status, at: performance.now(), askedAt};
      }
    } catch (e) { /* measuring never breaks the page */ }
    return res;
  };
  // The settings' round trip, the body's reading and the bitmap's making, each with its moments.
  window.__benchSettings = [];
  window.__benchTakes = [];
  window.__benchBitmaps = [];
  // The bridge itself is frozen: its messages are seen on the web view's channel.
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrel;
  if (channel && channel.postMessage) {
    const post = channel.postMessage.bind(channel);
    try {
      channel.postMessage = function (message) {
        const p = post(message);
        if (typeof message === 'string' && message.includes('"preview_pane_set_adjustments"')) {
          // A call the back end answers after the message's reply (null there) is answered
          // through the bridge's _late, whose moment the bridge notes in automation mode.
          const m = JSON.parse(message);
          const index = m.batch.findIndex((c) => c.cmd === 'preview_pane_set_adjustments');
          const e = {sent: performance.now(), answered: null, id: m.id, index};
          window.__benchSettings.push(e);
          const replied = (reply) => {
            let list = null;
            try { list = JSON.parse(reply); } catch (err) { /* "!" or "@": answered in the reply */ }
            if (!Array.isArray(list) || list[index] !== null) e.answered = performance.now();
          };
          Promise.resolve(p).then(replied, () => { e.answered = performance.now(); });
        }
        return p;
      };
    } catch (e) { /* a channel that cannot be wrapped: no settings figures */ }
  }
  const b = window.__OSTREL__;
  if (b && b.bodies && b.bodies.take) {
    const take = b.bodies.take.bind(b.bodies);
    b.bodies.take = function (token, timeoutMs) {
      const e = {start: performance.now(), end: null};
      window.__benchTakes.push(e);
      const p = take(token, timeoutMs);
      Promise.resolve(p).then(() => { e.end = performance.now(); }, () => { e.end = performance.now(); });
      return p;
    };
  }
  // Large images drawn on a canvas, and the moment a frame is marked drawn.
  window.__benchDraws = [];
  window.__benchMarks = [];
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (img, ...rest) {
    const big = img && img.width >= 600;
    const start = big ? performance.now() : 0;
    const r = drawImage.call(this, img, ...rest);
    if (big) window.__benchDraws.push({start, end: performance.now()});
    return r;
  };
  const setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {
    if (name === 'data-frame-seq') window.__benchMarks.push({start: performance.now(), seq: String(value)});
    return setAttribute.call(this, name, value);
  };
  if (typeof window.createImageBitmap === 'function') {
    const make = window.createImageBitmap.bind(window);
    window.createImageBitmap = function (...a) {
      const e = {start: performance.now(), end: null};
      window.__benchBitmaps.push(e);
      const p = make(...a);
      Promise.resolve(p).then(() => { e.end = performance.now(); }, () => { e.end = performance.now(); });
      return p;
    };
  }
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
  if (!seq || seq === seq0) return;
  // A slider move is answered by a frame asked after it (not by one asked before and still on its way).
  const f = (window.__benchFrames || {})[seq];
  if (action !== 'next' && !(f && f.askedAt >= t0)) return;
  finish({ms: performance.now() - t0, from, to: target, seq, t0});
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

# Splits a slider move's time at the moments the probe recorded: input →
# settings sent (the settle), the settings' round trip, their answer → frame
# asked, and after the headers the body's reading and the bitmap's making.
FINE_STEPS = """
const [t0, asked, at, seen] = arguments;
const first = (list, from) => (list || []).find(e => e.start !== undefined ? e.start >= from : e.sent >= from);
const st = first(window.__benchSettings, t0), tk = first(window.__benchTakes, at), bm = first(window.__benchBitmaps, at);
if (st && st.answered === null) {
  const late = (window.__OSTREL__.automation.lateAnswers || []).find((l) => l.id === st.id && l.index === st.index);
  if (late) st.answered = late.at;
}
const dr = bm && bm.end !== null ? first(window.__benchDraws, bm.end) : null;
const mk = dr ? first(window.__benchMarks, dr.end) : null;
return {
  headers_to_bitmap: bm ? bm.start - at : null,
  bitmap_to_draw: dr ? dr.start - bm.end : null,
  draw: dr ? dr.end - dr.start : null,
  draw_to_mark: mk ? mk.start - dr.end : null,
  mark_to_seen: mk ? seen - mk.start : null,
  settle: st ? st.sent - t0 : null,
  settings_trip: st && st.answered !== null ? st.answered - st.sent : null,
  settings_to_asked: st && st.answered !== null ? asked - st.answered : null,
  body_take: tk && tk.end !== null ? tk.end - tk.start : null,
  bitmap: bm && bm.end !== null ? bm.end - bm.start : null,
};
"""

# The transport alone: one fixed frame (the whole proxy at the slider's output
# size, same settings every time) asked again and again on a pane of its own,
# alternately with its pixels in the scheme's answer (the way before) and
# through the page's body channel, each decoded into a bitmap and drawn on a
# canvas as the viewer does (which gives the page's buffers back for later
# bodies). "above" is the time from the request to the drawn frame minus the
# engine's own `X-Render-Ms`.
TRANSPORT = """
const [pane, proxyW, proxyH, ow, oh, rounds, done] = [arguments[0], arguments[1], arguments[2], arguments[3],
                                                     arguments[4], arguments[5], arguments[arguments.length - 1]];
const canvas = document.createElement('canvas');
canvas.width = ow; canvas.height = oh;
const ctx = canvas.getContext('2d');
const bodies = window.__OSTREL__.bodies;
let seq = 1e9;
const one = async (page) => {
  seq += 1;
  let url = `preview://localhost/frame?pane=${pane}&seq=${seq}&sx=0&sy=0&sw=${proxyW}&sh=${proxyH}&ow=${ow}&oh=${oh}`;
  if (page) url += '&body=page';
  const t0 = performance.now();
  const res = await fetch(url, {cache: 'no-store'});
  const tHead = performance.now();
  if (res.status !== 200) return {status: res.status};
  const token = res.headers.get('X-Body-Token');
  const buf = token ? await bodies.take(token) : await res.arrayBuffer();
  const tBody = performance.now();
  if (buf.byteLength !== ow * oh * 4) return {error: 'length ' + buf.byteLength};
  const bmp = await createImageBitmap(new ImageData(new Uint8ClampedArray(buf), ow, oh));
  ctx.drawImage(bmp, 0, 0);
  bmp.close();
  const t1 = performance.now();
  // As the viewer does: the buffer of a frame drawn takes a later body.
  if (token) bodies.recycle(buf);
  const render = Number(res.headers.get('X-Render-Ms'));
  return {total: t1 - t0, render, above: t1 - t0 - render, headers: tHead - t0 - render, body: tBody - tHead,
          draw: t1 - tBody, viaPage: !!token};
};
(async () => {
  const out = {scheme: [], page: [], pageAvailable: !!(bodies && bodies.available())};
  for (let i = 0; i < rounds; i++) {
    for (const page of (i % 2 ? [true, false] : [false, true])) {
      if (page && !out.pageAvailable) continue;
      out[page ? 'page' : 'scheme'].push(await one(page));
      await new Promise(r => setTimeout(r, 50));
    }
  }
  done(out);
})().catch(e => done({error: String(e)}));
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


def frames_settled(s):
    """Every frame the page asked has been answered, the last one at least 300 ms ago."""
    return s.script(
        "const asked = window.__benchAsked || [], got = window.__benchAnswered || [];"
        "const last = Math.max(asked.length ? asked[asked.length - 1].at : 0, got.length ? got[got.length - 1] : 0);"
        "return got.length >= asked.length && performance.now() - last > 300;")


def neighbours_ready(s):
    """Whether the viewer holds the next photo's prepared frame (the stage's `data-prepared`)."""
    return s.script(
        "const v = document.querySelector('[data-testid=viewer]'); if (!v) return false;"
        "const ids = [...document.querySelectorAll('.fs-item[data-photo-id]')].map(e => e.dataset.photoId);"
        "const next = ids[ids.indexOf(v.getAttribute('data-photo-id')) + 1];"
        "return !!next && (v.getAttribute('data-prepared') || '').split(' ').includes(next);")


def measure_transport(s, session, rounds):
    """The fixed frame through the scheme's body and through the page's body
    channel, alternately (see TRANSPORT); medians per way."""
    photo = s.ok("photo_list_by_session", {"sessionId": session})[0]
    pane = "bench-transport"
    info = s.ok("preview_pane_set_source", {"pane": pane, "photoId": photo["id"], "proxyPath": photo["proxyPath"]})
    s.ok("preview_pane_set_adjustments", {"pane": pane, "params": {"exposure": 0.25}, "version": 1})
    pw, ph = info["proxyWidth"], info["proxyHeight"]
    ow, oh = round(pw * min(1224 / pw, 816 / ph)), round(ph * min(1224 / pw, 816 / ph))
    wait_until(lambda: s.async_script(
        "const d = arguments[arguments.length - 1];"
        "fetch(`preview://localhost/frame?pane=${arguments[0]}&seq=1&sx=0&sy=0&sw=8&sh=8&ow=8&oh=8`)"
        ".then(r => d(r.status), () => d(0));", pane) == 200, 60, 0.2, what="the transport pane's source")
    raw = s.async_script(TRANSPORT, pane, pw, ph, ow, oh, rounds)
    s.ok("preview_pane_close", {"pane": pane})
    if "error" in raw:
        return raw
    result = {"out": f"{ow}x{oh}", "bytes": ow * oh * 4, "pageAvailable": raw["pageAvailable"]}
    for way in ("scheme", "page"):
        rows = [r for r in raw[way] if "total" in r]
        result[way] = {k: stats([r[k] for r in rows]) for k in ("above", "render", "headers", "body", "draw")}
        result[way]["errors"] = [r for r in raw[way] if "total" not in r][:3]
    return result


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

            # ---- the transport alone, a fixed frame ----
            out["transport"] = measure_transport(s, ids["session"], opts.rounds)
            log(out)

            # ---- next photo, prefetched and not ----
            warm, cold = [], []
            prepared_waits = []
            for _ in range(opts.rounds):
                # The neighbours' frames are prepared once the viewer is idle: wait for them.
                t = time.monotonic()
                wait_until(lambda: neighbours_ready(s), 120, 0.1, what="the neighbours' frames")
                prepared_waits.append(round(time.monotonic() - t, 2))
                r = s.async_script(AWAIT_FRAME, "next", None)
                time.sleep(0.3)
                if "t0" in r:
                    # Frames the page asked within the round and 300 ms after (prepared ones start 400 ms after idle).
                    r["asked"] = s.script("return window.__benchAsked.filter(a => a.at >= arguments[0] && a.at <= arguments[1]).length",
                                          r["t0"], r["t0"] + r["ms"] + 300)
                    drawn = s.script("return (window.__benchFrames || {})[arguments[0]] || null", r["seq"])
                    r["renderMs"] = drawn and drawn.get("renderMs")
                warm.append(r)
            for _ in range(opts.rounds):
                cold.append(s.async_script(AWAIT_FRAME, "next", None))  # pressed as soon as the frame is drawn
                time.sleep(0.02)
            out["next_prefetched_ms"] = stats([x.get("ms") for x in warm])
            out["next_prefetched_engine_frames"] = sum(x.get("asked", 0) for x in warm)
            out["next_prefetched_render_ms"] = stats([x.get("renderMs") for x in warm])
            out["next_prefetched_wait_s"] = stats(prepared_waits)
            out["next_not_prefetched_ms"] = stats([x.get("ms") for x in cold])
            out["next_errors"] = [x for x in warm + cold if "error" in x][:3]
            log(out)

            # ---- slider to redrawn preview, window 1920 px wide ----
            ed = se.Screen(s)
            ed.slider("Exposition")
            time.sleep(1.0)
            moves, ratios, renders, minus = [], [], [], []
            steps = {"asked": [], "answered": [], "drawn": []}
            # The neighbours' frames are prepared before the moves begin (a neighbour rendering when a
            # move comes would hold its frame up to one render on this software GPU).
            wait_until(lambda: neighbours_ready(s), 120, 0.1, what="the neighbours' frames")
            for r in range(opts.rounds):
                value = [0.5, 0.0][r % 2] + 0.05 * (r // 2 % 5)
                # No frame on its way when the move begins (a pane resize may have asked one).
                wait_until(lambda: frames_settled(s), 60, 0.1, what="no frame on its way")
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
                    minus.append(res["ms"] - frame["renderMs"])
                    # Where the time went: the settle and the settings (input → frame asked), the engine's
                    # queue and the answer's way back (asked → headers, minus the render), the body and the draw.
                    steps["asked"].append(frame["askedAt"] - res["t0"])
                    steps["answered"].append(frame["at"] - frame["askedAt"] - frame["renderMs"])
                    steps["drawn"].append(res["t0"] + res["ms"] - frame["at"])
                    # The finer moments: the settings' round trip, the body's reading, the bitmap.
                    fine = s.script(FINE_STEPS, res["t0"], frame["askedAt"], frame["at"], res["t0"] + res["ms"])
                    for k, v in (fine or {}).items():
                        if v is not None:
                            steps.setdefault(k, []).append(v)
                time.sleep(0.6)
            out["slider_to_frame_ms"] = stats([m.get("ms") for m in moves])
            out["slider_engine_render_ms"] = stats(renders)
            out["slider_over_render"] = stats(ratios)
            out["slider_minus_render"] = stats(minus)
            out["slider_steps_ms"] = {k: stats(v) for k, v in steps.items()}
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
    tr = out.get("transport") or {}
    rows = [
        ("transport alone, fixed frame: request → drawn minus `X-Render-Ms`, scheme's body (before), median / p95",
         f"{fmt((tr.get('scheme') or {}).get('above'))} / {fmt((tr.get('scheme') or {}).get('above'), 'p95')}", ""),
        ("transport alone, fixed frame, page's body channel (after), median / p95",
         f"{fmt((tr.get('page') or {}).get('above'))} / {fmt((tr.get('page') or {}).get('above'), 'p95')}",
         "≤ 15 ms"),
        ("engine `X-Render-Ms` of those frames (scheme / page), median",
         f"{fmt((tr.get('scheme') or {}).get('render'))} / {fmt((tr.get('page') or {}).get('render'))}", ""),
        ("open → first thumbnails drawn (visible strip)", f"{o.get('thumbs', '—')}", "≤ 1000 ms"),
        ("open → spinner gone / first thumbnail / first base frame",
         f"{o.get('loaded', '—')} / {o.get('firstThumb', '—')} / {o.get('firstFrame', '—')}", ""),
        ("open: longest stretch the page's thread was busy", f"{o.get('longestBlockedMs', '—')}", ""),
        ("`photo_list_by_session` from the page, median", fmt(lst), ""),
        ("open → thumbnails ÷ listing", f"{out.get('open_to_thumbs_over_list', '—')}", ""),
        ("next photo, prefetched: key → base frame, median / p95",
         f"{fmt(out.get('next_prefetched_ms'))} / {fmt(out.get('next_prefetched_ms'), 'p95')}", "≤ 50 ms"),
        ("next photo, prefetched: frames the engine rendered after the key / engine `X-Render-Ms` of the drawn frame, median",
         f"{out.get('next_prefetched_engine_frames', '—')} / {fmt(out.get('next_prefetched_render_ms'))}", "0 / —"),
        ("next photo, not prefetched, median / p95",
         f"{fmt(out.get('next_not_prefetched_ms'))} / {fmt(out.get('next_not_prefetched_ms'), 'p95')}", ""),
        ("slider → redrawn preview (1920 px window), median / p95",
         f"{fmt(out.get('slider_to_frame_ms'))} / {fmt(out.get('slider_to_frame_ms'), 'p95')}", ""),
        ("slider latency − render time (settle, page and transport), median / p95",
         f"{fmt(out.get('slider_minus_render'))} / {fmt(out.get('slider_minus_render'), 'p95')}", "≤ 100 ms (80 + 20)"),
        ("engine `X-Render-Ms` of those frames, median", fmt(out.get("slider_engine_render_ms")), ""),
        ("of which: input → frame asked (80 ms settle, a frame, the settings) / asked → headers minus render / headers → drawn, median",
         " / ".join(fmt((out.get("slider_steps_ms") or {}).get(k)) for k in ("asked", "answered", "drawn")), ""),
        ("finer: input → settings sent / settings' round trip / their answer → frame asked / body read / bitmap made, median",
         " / ".join(fmt((out.get("slider_steps_ms") or {}).get(k))
                    for k in ("settle", "settings_trip", "settings_to_asked", "body_take", "bitmap")), ""),
        ("finer: headers → bitmap asked / bitmap made → drawn on the canvas / the frame's draw / draw → marked drawn / marked → seen, median",
         " / ".join(fmt((out.get("slider_steps_ms") or {}).get(k))
                    for k in ("headers_to_bitmap", "bitmap_to_draw", "draw", "draw_to_mark", "mark_to_seen")), ""),
        ("slider latency ÷ render time, median", fmt(out.get("slider_over_render")), ""),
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
