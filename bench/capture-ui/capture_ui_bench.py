#!/usr/bin/env python3
"""From a photo's arrival to its thumbnail drawn in the capture view.

A camera (python3 ftplib) uploads N photos of 24 MP (6000 × 4000 JPEG) to
the FTP server of a session open on its Capture tab (method FTP). For each
photo the bench records, on the same clock:
  - the end of the upload (after STOR answered, in this script);
  - the back end's own time for it: the `ingest:done` event heard in the page;
  - the thumbnail drawn: the load of its image in the filmstrip.
It prints the page's time (upload end → thumbnail) against the back end's
(upload end → ingest:done), and the growth of the page's process (RSS of the
web process) over the run, sampled each time a thumbnail is drawn.

    bench/capture-ui/capture_ui_bench.py --binary build/ostrel [--photos 20] [--scenario]

With --scenario the session follows a scenario whose guide is on: the
capture view shows the slot grid in the viewer's place, which separates the
viewer's share of the memory from the rest.

Runs in a network namespace of its own (tests/capture/netns.sh) inside a
private keyring session, like the FTP tests."""
import argparse
import ftplib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import window_bench  # noqa: E402
window_bench.enter()
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import test_session_editor as se  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import load_guard  # noqa: E402

PROBE = """
if (!window.__capBench) {
  const b = window.__capBench = {done: {}, drawn: {}};
  window.__OSTREL__.event.listen('ingest:done', (e) => {
    const p = e.payload || {}; b.done[p.originalFilename || p.filename || p.id] = {t: Date.now(), id: p.id || p.photoId};
  });
  document.addEventListener('load', (e) => {
    const img = e.target; if (!(img instanceof HTMLImageElement)) return;
    const item = img.closest('.fs-item[data-photo-id]'); if (!item) return;
    const id = item.getAttribute('data-photo-id'); if (!(id in b.drawn)) b.drawn[id] = Date.now();
  }, true);
  // What the page holds: bitmaps made and not closed, object URLs not revoked.
  b.bitmaps = {made: 0, closed: 0, bytes: 0}; b.urls = {made: 0, revoked: 0};
  const make = window.createImageBitmap.bind(window);
  window.createImageBitmap = async (...a) => {
    const bmp = await make(...a); b.bitmaps.made += 1; b.bitmaps.bytes += bmp.width * bmp.height * 4;
    const close = bmp.close.bind(bmp); let open = true;
    bmp.close = () => { if (open) { open = false; b.bitmaps.closed += 1; b.bitmaps.bytes -= bmp.width * bmp.height * 4; } close(); };
    return bmp;
  };
  const url = URL.createObjectURL.bind(URL), revoke = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (o) => { b.urls.made += 1; return url(o); };
  URL.revokeObjectURL = (u) => { b.urls.revoked += 1; return revoke(u); };
  b.frames = 0;
  const fetch0 = window.fetch.bind(window);
  window.fetch = (input, init) => { const u = typeof input === 'string' ? input : (input && input.url) || '';
    if (u.includes('/frame?')) b.frames += 1; return fetch0(input, init); };
}
return true;
"""

# The page's inventory at the end: images and their decoded size, canvases
# and their backing stores, the bitmaps and object URLs still open.
INVENTORY = """
const b = window.__capBench;
let canvasBytes = 0; const canvases = [...document.querySelectorAll('canvas')];
canvases.forEach(c => canvasBytes += (c.width || 0) * (c.height || 0) * 4);
let imageBytes = 0; const images = [...document.images];
images.forEach(i => imageBytes += (i.naturalWidth || 0) * (i.naturalHeight || 0) * 4);
const big = images.filter(i => i.naturalWidth > 800).map(i => `${i.naturalWidth}x${i.naturalHeight}`);
const mb = (x) => Math.round(x / 104857.6) / 10;
return {images: images.length, imagesDecodedMib: mb(imageBytes), imagesOver800px: big,
        canvases: canvases.length, canvasMib: mb(canvasBytes),
        bitmapsOpen: b.bitmaps.made - b.bitmaps.closed, bitmapsMade: b.bitmaps.made, bitmapsOpenMib: mb(b.bitmaps.bytes),
        objectUrlsOpen: b.urls.made - b.urls.revoked, framesAsked: b.frames};
"""


def mappings(s):
    """Resident KiB of the web process by kind of mapping: the heap, anonymous
    maps, shared memory (memfd, /dev/shm), the GPU's, files."""
    kinds = {}
    for pid in s.web_pids():
        try:
            with open(f"/proc/{pid}/smaps") as f:
                name = None
                for line in f:
                    head = line.split()
                    if not head:
                        continue
                    if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                        path = " ".join(head[5:]) if len(head) > 5 else ""
                        name = ("anonymous" if not path else "memfd/shm" if path.startswith(("/memfd:", "/dev/shm"))
                                or "(deleted)" in path else "gpu" if path.startswith("/dev/dri") else
                                path if path.startswith("[") else "files")
                    elif head[0] == "Rss:" and name:
                        kinds[name] = kinds.get(name, 0) + int(head[1])
        except OSError:
            pass
    return kinds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--photos", type=int, default=20)
    ap.add_argument("--scenario", action="store_true", help="the slot grid in the viewer's place")
    args = ap.parse_args()
    watch = load_guard.watch_run()
    fe.BINARY = os.path.abspath(args.binary)
    mock = fd.mock_without_terms()
    home = tempfile.mkdtemp(prefix="ostrel-capture-ui-bench-")
    fe.write_central_override(home, mock.url)
    catalog = os.path.join(home, "Cabinet", "Catalogue")
    src = os.path.join(home, "photos")
    os.makedirs(src)
    files = []
    for i in range(args.photos):
        path = os.path.join(src, f"DSC_{i:04d}.JPG")
        subprocess.run(["convert", "-size", "6000x4000", f"plasma:fractal", "-seed", str(i), "-quality", "92", path]
                       if i == 0 else ["convert", os.path.join(src, "DSC_0000.JPG"), "-modulate", f"{100 + i},100,{100 + i}",
                                       "-quality", "92", path], check=True)
        files.append(path)
    ids = {}
    try:
        with Session(fe.BINARY, home=home) as s:
            p = fe.Page(s)

            def fill():
                ids["patient"] = s.ok("patient_create", {"params": {"nom": "Banc", "prenom": "Capture"}})
                ids["session"] = s.ok("session_create", {"params": {"patientId": ids["patient"], "title": "Banc FTP",
                                                                    "specialtyId": "ortho"}})
                cs = s.ok("get_capture_settings")
                s.ok("update_capture_settings", {"settings": dict(cs, lastAcquisitionMethod="ftp")})
                if args.scenario:
                    sc = s.ok("scenario_list", {"includeArchived": False})[0]
                    s.ok("session_set_scenario", {"params": {"sessionId": ids["session"], "scenarioId": sc["id"]}})
                    s.ok("capture_guide_set_enabled", {"sessionId": ids["session"], "enabled": True})
            fd.sign_in_new_catalog(p, catalog, fill)
            fe.FirstRunAndDeepLink.click_css(s, f".patient-row[data-patient-id='{ids['patient']}']")
            p.wait_text("Banc FTP")
            se.open_session(s, p, "Banc FTP")
            fd.click_text(s, ".se-tabs [role=tab]", "Capture")
            wait_until(lambda: s.ok("ftp_get_status")["isRunning"], 60, 0.3, what="the FTP server")
            s.script(PROBE)
            creds = s.ok("ftp_get_credentials")
            time.sleep(2)
            rss0 = s.web_rss_mib()
            maps0 = mappings(s)
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", 2121, timeout=60)
            ftp.login(creds["username"], creds["password"])
            uploaded = {}
            for path in files:
                with open(path, "rb") as f:
                    ftp.storbinary(f"STOR {os.path.basename(path)}", f)
                uploaded[os.path.basename(path)] = time.time() * 1000
            ftp.quit()
            samples = []

            def drawn_all():
                n = len(s.script("return window.__capBench.drawn") or {})
                if not samples or samples[-1][0] != n:
                    samples.append((n, round(s.web_rss_mib() - rss0, 1)))
                return n >= len(files)
            wait_until(drawn_all, 600, 0.5, what="every thumbnail drawn")
            rss1 = s.web_rss_mib()
            inventory = s.script(INVENTORY)
            maps1 = mappings(s)
            inventory["rssGrowthByMappingMib"] = {k: round((maps1.get(k, 0) - maps0.get(k, 0)) / 1024, 1)
                                                  for k in sorted(set(maps0) | set(maps1))
                                                  if abs(maps1.get(k, 0) - maps0.get(k, 0)) >= 512}
            grid = s.script("return !!document.querySelector('.se-viewer [data-testid=slot-grid]')")
            probe = s.script("return window.__capBench")
    finally:
        mock.stop()
        shutil.rmtree(home, ignore_errors=True)
    backend, page = [], []
    for name, t_up in uploaded.items():
        d = probe["done"].get(name)
        if not d:
            continue
        backend.append(d["t"] - t_up)
        page.append(probe["drawn"][d["id"]] - t_up)
    print(json.dumps({
        "photos": len(page),
        "backend_ms": {"median": statistics.median(backend), "max": max(backend), "sum": sum(backend)},
        "page_ms": {"median": statistics.median(page), "max": max(page), "sum": sum(page)},
        "ratio_sum": round(sum(page) / sum(backend), 3),
        "ratio_median": round(statistics.median(page) / statistics.median(backend), 3),
        "web_rss_growth_mib": round(rss1 - rss0, 1),
        "rss_growth_by_photos_drawn_mib": samples,
        "viewer": "slot grid" if grid else "photo viewer",
        "page_inventory": inventory,
    }, indent=2))


if __name__ == "__main__":
    main()
