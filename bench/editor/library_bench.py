#!/usr/bin/env python3
"""The photo library over a 3,000-photo catalog (200 patients, made by
tests/tools/library_catalog.py), in the real window (the end-to-end harness,
signed in against the loopback central-service stand-in). Measured in the
page with performance.now():

- opening the library from the home page ("Ouvrir la bibliothèque") to the
  first tiles drawn (their thumbnails decoded), and the library tab chosen
  again from the edition tab to its first tiles drawn;
- the back end's own `gallery_search` for that first page (100 photos, no
  filter), called directly from the page, for the ratio tiles ÷ search;
- scrolling the grid down until all 3,000 photos are loaded, with the page
  heap at its peak (`performance.memory` when the web view has it, the
  screen's "[Heap]" probe, the web content process's resident size).

    tests/settings/keyring_session.sh python3 bench/editor/library_bench.py \\
        --binary build/ostrel [--photos 3000] [--patients 200] [--rounds 7]

Not run by ctest. Prints a table and appends a "Bibliothèque" section to
bench/editor/RESULTS.md (--no-write to leave it alone)."""
import argparse
import datetime
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "e2e"))
sys.path.insert(0, os.path.join(TESTS, "tools", "central_mock"))
sys.path.insert(0, os.path.join(TESTS, "tools"))
sys.path.insert(0, os.path.join(TESTS, "frontend"))
sys.path.insert(0, HERE)
from ostrel_e2e import Session, Xvfb, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import session_bench as sb  # noqa: E402
from bench_common import (  # noqa: E402
    add_results_options, append_section, drop_home, machine_text, markdown_table,
    note_gpu_and_load, raw_figures, report, window_1920)
from library_catalog import build_catalog, make_jpegs  # noqa: E402

# From a click (a button or a tab, by its text) to the first tiles drawn:
# the grid's first tiles mounted, then their thumbnails decoded.
TO_TILES = """
const [selector, text, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
const target = [...document.querySelectorAll(selector)].find(b => b.textContent.trim() === text);
if (!target) { done({error: 'no ' + selector + ' ' + text}); return; }
const r = {};
const drawn = () => {
  const imgs = [...document.querySelectorAll('.lib-tile img')].slice(0, 8);
  return imgs.length > 0 && imgs.every(i => i.complete && i.naturalWidth > 0);
};
let t0 = 0, last = 0;
r.longestBlockedMs = 0;
const tick = () => {
  const now = performance.now() - t0;
  r.longestBlockedMs = Math.max(r.longestBlockedMs, Math.round(now - last));
  last = now;
  if (r.grid === undefined && document.querySelector('[data-testid=library-grid]')) r.grid = now;
  if (r.tiles === undefined && document.querySelector('.lib-tile')) r.tiles = now;
  if (r.drawn === undefined && drawn()) r.drawn = now;
  if (r.drawn !== undefined || now > 30000) {
    r.mounted = document.querySelectorAll('.lib-tile').length;
    requestAnimationFrame(() => done(r));
    return;
  }
  setTimeout(tick, 2);
};
t0 = performance.now();
target.click();
tick();
"""

SEARCH = """
const done = arguments[arguments.length - 1];
const params = {searchText: null, patientIds: null, dateFrom: null, dateTo: null, capturedDay: null, ratings: null,
  colorLabels: null, labelIds: null, hashtagIds: null, specialtyIds: null, classIds: null, photoIds: null,
  limit: 100, offset: 0, sortBy: 'date', sortOrder: 'desc', excludeDemo: true};
const t0 = performance.now();
window.__OSTREL__.invoke('gallery_search', {params}).then(
  r => done({ms: performance.now() - t0, count: r.photos.length, total: r.totalCount}), e => done({error: String(e)}));
"""

# Scrolls the grid to its end until every photo is loaded (or 120 s).
LOAD_ALL = """
const [want, done] = [arguments[0], arguments[arguments.length - 1]];
const t0 = performance.now();
const grid = () => document.querySelector('[data-testid=library-grid]');
const step = () => {
  const g = grid(), sc = document.querySelector('.lib-scroller');
  const n = g ? Number(g.dataset.tileCount) : 0;
  if (n >= want || performance.now() - t0 > 120000) {
    done({ms: Math.round(performance.now() - t0), loaded: n, mounted: document.querySelectorAll('.lib-tile').length,
          more: !!document.querySelector('.lib-more')});
    return;
  }
  if (sc) sc.scrollTop = sc.scrollHeight;
  setTimeout(step, 30);
};
step();
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--photos", type=int, default=3000)
    parser.add_argument("--patients", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=7)
    add_results_options(parser)
    opts = parser.parse_args()
    fe.BINARY = os.path.abspath(opts.binary)
    fe.ARTIFACTS = tempfile.mkdtemp(prefix="ostrel-bench-shots-")

    out = {"photos": opts.photos, "patients": opts.patients, "machine": sb.machine()}
    mock = fd.mock_without_terms()
    home = tempfile.mkdtemp(prefix="ostrel-bench-library-")
    try:
        fe.write_central_override(home, mock.url)
        t = time.monotonic()
        files = make_jpegs(os.path.join(home, "Appareil"))
        out["generate_s"] = round(time.monotonic() - t, 1)
        catalog = os.path.join(home, "Cabinet", "Catalogue")
        s = Session(fe.BINARY, home=home)
        s.xvfb = Xvfb(2560, 1600)

        def fill(s):
            began = time.monotonic()
            cat = build_catalog(s, files, patients=opts.patients, photos=opts.photos)
            out["catalog_s"] = round(time.monotonic() - began, 1)
            out["catalog_steps_s"] = cat["seconds"]
            out["catalog_photos"] = len(cat["photos"])

        with s:
            p = fe.Page(s)
            fd.sign_in_new_catalog(p, catalog, lambda: fill(s))
            sb.log(out)
            s.script("localStorage.setItem('ostrelHeapProbe', '1')")
            window_1920(s, out)

            # ---- the library from the home page, then its tab again ----
            out["open"] = s.async_script(TO_TILES, "button", "Ouvrir la bibliothèque")
            fe.shot(s, "01-library", "bench-library")
            tabs = []
            for _ in range(opts.rounds):
                s.script("[...document.querySelectorAll('[role=tab]')].find(b => b.textContent.trim() === 'Édition').click()")
                time.sleep(0.8)
                tabs.append(s.async_script(TO_TILES, "[role=tab]", "Bibliothèque"))
                time.sleep(0.8)
            out["tab_to_tiles_ms"] = sb.stats([x.get("drawn") for x in tabs])
            out["tab_to_mounted_ms"] = sb.stats([x.get("tiles") for x in tabs])
            out["tab_errors"] = [x for x in tabs if "error" in x or x.get("drawn") is None][:3]
            searches = [s.async_script(SEARCH) for _ in range(max(5, opts.rounds))]
            out["gallery_search_ms"] = sb.stats([x.get("ms") for x in searches])
            out["gallery_search_total"] = next((x.get("total") for x in searches if "total" in x), None)
            if out["tab_to_tiles_ms"] and out["gallery_search_ms"]:
                out["tiles_over_search"] = round(out["tab_to_tiles_ms"]["median"] / out["gallery_search_ms"]["median"], 2)
            sb.log(out)

            # ---- every photo loaded: time and page memory ----
            out["memory_first_page"] = s.script(sb.PAGE_MEMORY)
            out["memory_first_page"]["webProcessRssMb"] = s.web_rss_mib()
            heap_before = len(sb.heap_lines(s))
            with sb.RssSampler(s) as sampler:
                out["load_all"] = s.async_script(LOAD_ALL, opts.photos)
                time.sleep(1.0)
                peak = s.script(sb.PAGE_MEMORY)
                try:
                    wait_until(lambda: len(sb.heap_lines(s)) > heap_before, 25, 0.5, what="a [Heap] line")
                except TimeoutError:
                    pass
                fe.shot(s, "02-all-loaded", "bench-library")
            peak["webProcessRssMbPeak"] = sampler.peak
            lines = sb.heap_lines(s)
            peak["heapProbe"] = lines[-1] if len(lines) > heap_before else None
            out["memory_all_loaded"] = peak
            note_gpu_and_load(s, out)
            out["shots"] = fe.ARTIFACTS
    finally:
        drop_home(mock, home)
    report(opts, out, render_table, append_results)


def render_table(out):
    o = out.get("open") or {}
    tab = out.get("tab_to_tiles_ms")
    gs = out.get("gallery_search_ms")
    la = out.get("load_all") or {}
    mem = out.get("memory_all_loaded") or {}
    heap = mem.get("heapProbe") or {}
    pm = mem.get("performanceMemory")
    ratio = out.get("tiles_over_search")
    rows = [
        ("home → library (cold): grid mounted / tiles mounted / first tiles drawn",
         f"{o.get('grid', '—')} / {o.get('tiles', '—')} / {round(o['drawn']) if o.get('drawn') is not None else '—'}", ""),
        ("library tab → first tiles drawn, median / p95", f"{sb.fmt(tab)} / {sb.fmt(tab, 'p95')}", "≤ 1000 ms"),
        ("library tab → first tiles mounted, median", sb.fmt(out.get("tab_to_mounted_ms")), ""),
        ("`gallery_search` (100 photos, no filter) from the page, median", sb.fmt(gs), ""),
        ("tab → tiles drawn ÷ `gallery_search`", f"{ratio if ratio is not None else '—'}", "≤ 3"),
        (f"scroll to the end: all {out.get('photos')} loaded (s) / tiles mounted",
         f"{round(la['ms'] / 1000, 1) if la.get('ms') else '—'} / {la.get('mounted', '—')}", ""),
        ("first page: web process resident (MiB)", f"{(out.get('memory_first_page') or {}).get('webProcessRssMb', '—')}", ""),
        ("all loaded: web process resident peak (MiB)", f"{mem.get('webProcessRssMbPeak', '—')}", ""),
        ("all loaded: JS heap (performance.memory / [Heap]), MiB",
         f"{(pm or {}).get('usedMb') or '—'} / {heap.get('jsUsedMb') or '—'}", ""),
        ("all loaded: images decoded, MiB / images in the page",
         f"{mem.get('imagesDecodedMb', '—')} / {mem.get('images', '—')}", ""),
    ]
    return markdown_table(rows)


def append_results(path, out, table):
    section = [f"## Bibliothèque — {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')} — {out['photos']} photos, "
               f"{out['patients']} patients",
               "",
               "`bench/editor/library_bench.py`: the catalog made by `tests/tools/library_catalog.py` "
               "(16 distinct 320×240 JPEGs imported into every session), the library opened in the real window.",
               "",
               machine_text(out) + f"window {json.dumps(out.get('window'))}. "
               f"Catalog made in {out.get('catalog_s')} s ({json.dumps(out.get('catalog_steps_s'))}).",
               "", table, "",
               *raw_figures({k: v for k, v in out.items() if k != "shots"})]
    append_section(path, section)


if __name__ == "__main__":
    main()
