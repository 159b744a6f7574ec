#!/usr/bin/env python3
"""The developed copy of one photo against its export, side by side.

One photo of 24 MP (6000 × 4000) with four develop settings (exposure,
contrast, clarity, saturation), shown in its session's viewer. Each round,
in the page (performance.now()):
  - the viewer's "Copier" › "Image traitée" clicked with the mouse, to the
    "Image copiée" toast, noting when the lasting toast "Copie de l'image
    traitée…" went (it must last until the end);
  - `photo_copy_to_clipboard` of the same photo called from the page;
  - `export_start` of the same photo from the page to its `export_status`
    (JPEG 92, full size).
The three take turns, quiet first, then with four busy processes on the
machine (bench/lib/busy.py). The program's own "[Copier]" debug lines of
app.log give where the copy's time went (render, JPEG file, capping, PNG,
TIFF, the clipboard's hand-over).

    bench/clipboard/copy_bench.py --binary build/ostrel [--rounds 3] [--busy 4]

Hold /tmp/ostrel-build.lock while it runs on a shared machine: another build
relinking build/ostrel ends the window.
"""
import argparse
import os
import re
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import window_bench  # noqa: E402
window_bench.enter()
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import test_session_editor as se  # noqa: E402
import copy_watch  # noqa: E402
import pointer  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import busy  # noqa: E402
import load_guard  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "export-ui"))
import edited_export_bench as edited  # noqa: E402  (its 24 MP photos and their develop settings)
import export_ui_bench as ui  # noqa: E402  (the back end's export and copy, timed from the page)

W, H = edited.W, edited.H

STAGES = re.compile(r"\[Copier\] \S+ \d+x\d+ : (.*)$")


def long_script(s, source, *args, timeout=1200):
    """Runs a timing script (its last argument is its completion callback)
    beyond WebDriver's script timeout: the result is kept in the page and
    asked for until it is there."""
    s.script("window.__timed = undefined; const done = (t) => { window.__timed = t; };"
             f"(function () {{ {source} }}).apply(null, [...arguments, done]);", *args)
    return wait_until(lambda: s.script("return window.__timed === undefined ? null : [window.__timed]"), timeout, 0.2,
                      what="the end of a timed call")[0]


def stages_of(log_text):
    """The "[Copier]" lines of the log, each as {stage: ms}."""
    out = []
    for line in log_text.splitlines():
        m = STAGES.search(line)
        if m:
            out.append({k.strip(): int(v) for k, v in re.findall(r"([^,]+?) (\d+) ms", m.group(1))})
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--busy", type=int, default=4, help="busy processes of the loaded half (0: quiet only)")
    opts = ap.parse_args()
    fe.BINARY = os.path.abspath(opts.binary)
    mock = fd.mock_without_terms()
    home = tempfile.mkdtemp(prefix="ostrel-copy-bench-")
    results = {}
    try:
        fe.write_central_override(home, mock.url)
        catalog = os.path.join(home, "Cabinet", "Catalogue")
        photo = edited.make_photos(os.path.join(home, "Appareil"), 1)[0]
        out = os.path.join(home, "Sorties")
        state = {}

        with Session(fe.BINARY, home=home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            se.sign_in_and_fill(s, p, catalog, lambda s: edited.fill_session(s, [photo], "Copie", state))
            edited.open_filled_session(s, p, state, "Copie")
            state["id"] = state["ids"][0]
            ed.wait_current(state["id"], 60)
            ed.wait_drawn(state["id"], timeout=120)

            def page_copy():
                pointer.open_menu_at(s, "[data-testid=viewer]")
                pointer.hover(s, ".vw-menu [role=menuitem]", "Copier")
                copy_watch.watch(s)
                pointer.click(s, ".vw-submenu [role=menuitem]", "Image traitée")
                t = copy_watch.timeline(s, timeout=600)
                if "Image copiée" not in (t["text"] or ""):
                    raise SystemExit(f"the copy failed: {t}")
                wait_until(lambda: "Image copiée" not in p.text(), 30, 0.2, what="the copy's toast gone")
                return t

            n = 0
            for label, count in (("quiet", 0), (f"{opts.busy} busy processes", opts.busy)):
                if label != "quiet" and count == 0:
                    continue
                watch = load_guard.LoadWatch()
                rows = []
                with busy.Busy(count):
                    for r in range(opts.rounds):
                        before = len(stages_of(s.log_text()))
                        t = page_copy()
                        back = long_script(s, ui.BACKEND_COPY, state["id"])
                        n += 1
                        folder = os.path.join(out, f"r{n}")
                        exp = long_script(s, ui.BACKEND_EXPORT, [state["id"]], folder)
                        if exp < 0 or back < 0:
                            raise SystemExit(f"export {exp} / copy {back} failed in round {r}")
                        stages = stages_of(s.log_text())[before:]
                        rows.append({"page": t, "back": back, "export": exp, "stages": stages,
                                     "load": load_guard.load_now()[0]})
                        print(f"{label}, round {r + 1}: click → 'Image copiée' {t['done']:.0f} ms (lasting toast"
                              f" gone at {t['gone']:.0f} ms), photo_copy_to_clipboard {back:.0f} ms,"
                              f" export_start {exp:.0f} ms; stages {stages}", flush=True)
                watch.finish()
                results[label] = (rows, watch)

        med = statistics.median
        print(f"\none photo of {W} x {H}, four develop settings, median of {opts.rounds} rounds")
        for label, (rows, watch) in results.items():
            page = med(r["page"]["done"] for r in rows)
            back = med(r["back"] for r in rows)
            exp = med(r["export"] for r in rows)
            early = [r["page"] for r in rows if r["page"]["gone"] is None or r["page"]["gone"] < r["page"]["done"] - 100]
            names = [k for k in (rows[0]["stages"][0] if rows[0]["stages"] else {})]
            stage_meds = {k: med(st[k] for r in rows for st in r["stages"] if k in st) for k in names}
            print(f"{label}: click → 'Image copiée' {page:.0f} ms, photo_copy_to_clipboard {back:.0f} ms,"
                  f" export_start {exp:.0f} ms; lasting toast gone before the end in {len(early)} of {len(rows)} rounds")
            # Each round's copy against the export that follows it: the machine's load moves less
            # between the two than between rounds.
            ratio = med(r["page"]["done"] / r["export"] for r in rows)
            back_ratio = med(r["back"] / r["export"] for r in rows)
            print(f"  stages of the copy (ms): {stage_meds}")
            print(f"  photo_copy_to_clipboard / export_start, median of the rounds' ratios: {back_ratio:.2f}")
            print(f"  {watch.text()}")
            print("  " + watch.figure_line(f"time ratio ({label}: copy from the menu / export_start)", ratio, 1.5))
    finally:
        mock.stop()
        if os.environ.get("OSTREL_E2E_KEEP_HOME"):
            print(f"home kept: {home}")
        else:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
