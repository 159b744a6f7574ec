#!/usr/bin/env python3
"""Home search from keystroke to results drawn, in the real window, over a
catalog of 10,000 patients (each with one session). Also times the first
load of the home page and the patients column filter.

The window is measured twice on the same catalog: on the machine as it is
("quiet"), then, after a restart of the program, while `--busy` processes
(4 by default, bench/lib/busy.py) spin at full load, as on a shared practice
server or during an import ("loaded"). The bench starts and stops them.

    bench/frontend/home_search_bench.py --binary build/ostrel [--patients 10000] [--rounds 15] [--busy 4]

Prints one JSON object with the figures (milliseconds)."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "e2e"))
sys.path.insert(0, os.path.join(TESTS, "tools", "central_mock"))
sys.path.insert(0, os.path.join(TESTS, "frontend"))
sys.path.insert(0, os.path.join(TESTS, "tools"))
import big_catalog  # noqa: E402
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
from test_frontdesk import mock_without_terms, sign_in_new_catalog  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import load_guard  # noqa: E402
import busy  # noqa: E402


def clear_field(s, selector):
    """Empties a search field as typing would (an input event)."""
    s.script("const el = document.querySelector(arguments[0]);"
             "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, '');"
             "el.dispatchEvent(new Event('input', {bubbles: true}))", selector)

def populate(catalog, patients, sessions, photos):
    """Writes the rows straight into the catalog the program created (tests/tools/big_catalog.py)."""
    t0 = time.monotonic()
    big_catalog.fill(os.path.join(catalog, "catalog.db"), patients=patients, sessions=sessions, photos=photos)
    return round((time.monotonic() - t0) * 1000)


# Types `query` into the field as one input event (the last keystroke) and
# waits for `ready()` to hold, then for two frames: the results are drawn.
MEASURE = """
const [selector, query, kind, done] = [arguments[0], arguments[1], arguments[2], arguments[arguments.length - 1]];
const el = document.querySelector(selector);
const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
const ready = kind === 'column'
  ? () => { const t = document.querySelector('[data-testid=column-subline]').textContent; return t !== 'Recherche…' && t.includes('« ' + query + ' »'); }
  : () => { const t = document.querySelector('.col-a .col-head .muted').textContent; return t.startsWith(String(window.__expectShown) + ' sur'); };
const t0 = performance.now();
setter.call(el, query);
el.dispatchEvent(new Event('input', {bubbles: true}));
const check = () => {
  if (ready()) requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));
  else setTimeout(check, 1);
};
check();
"""


def progress(out):
    """The figures so far, on standard error (a long run can be followed)."""
    print(json.dumps(out, ensure_ascii=False), file=sys.stderr, flush=True)


def stats(values):
    values = sorted(values)
    return {"median": round(statistics.median(values), 1), "p95": round(values[max(0, int(len(values) * 0.95) - 1)], 1),
            "min": round(values[0], 1), "max": round(values[-1], 1), "n": len(values)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--patients", type=int, default=10000)
    ap.add_argument("--sessions", type=int, default=50000)
    ap.add_argument("--photos", type=int, default=50000)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--busy", type=int, default=4, help="busy processes of the loaded pass (0: no loaded pass)")
    opts = ap.parse_args()
    watch = load_guard.watch_run()
    mock = mock_without_terms()
    home = tempfile.mkdtemp(prefix="ostrel-bench-fe-")
    fe.write_central_override(home, mock.url)
    out = {"patients": opts.patients, "sessions": opts.sessions, "photos": opts.photos}
    try:
        binary = os.path.abspath(opts.binary)
        catalog = os.path.join(home, "Catalogue")
        with Session(binary, home=home) as s:
            sign_in_new_catalog(fe.Page(s), catalog)
        out["populate_ms"] = populate(catalog, opts.patients, opts.sessions, opts.photos)
        measure(binary, home, opts, out)
        out["load_quiet"] = load_guard.LoadWatch(start=watch.start).finish().as_dict()
        if opts.busy:
            with busy.Busy(opts.busy):
                time.sleep(5)  # the busy processes at full speed
                loaded = load_guard.LoadWatch()
                out["loaded"] = {"busy_processes": opts.busy}
                measure(binary, home, opts, out["loaded"])
                out["loaded"]["load"] = loaded.finish().as_dict()
    finally:
        mock.stop()
        shutil.rmtree(home, ignore_errors=True)
    print(json.dumps(out, ensure_ascii=False, indent=1))


def measure(binary, home, opts, out):
    """One start of the program on the filled catalog: the figures into `out`."""
    with Session(binary, home=home) as s:
        p = fe.Page(s)
        # The home page loads the 10,000 cards afresh.
        wait_until(lambda: "[perf] accueil : patients" in s.log_text().split("Application started")[-1], 900, 0.5,
                   what="the home load")
        line = [l for l in s.log_text().splitlines() if "[perf] accueil : patients" in l][-1]
        out["first_load"] = json.loads(line.split(" | ", 1)[1])
        p.wait_text(f"{opts.patients + 1} patients", 60)
        # The back end's own share: time per command, lock waits included.
        out["backend_first_load"] = s.ok("perf_take", {})
        # From the moment the main layout showed to the list usable (rows drawn).
        out["first_load_from_layout_ms"] = s.script(
            "const m = performance.getEntriesByName('ostrel:layout')[0];"
            "const r = performance.getEntriesByName('ostrel:patients-usable')[0];"
            "return m && r ? Math.round(r.startTime - m.startTime) : null")
        # A silent reload after an outside change re-reads nothing.
        before = s.log_text().count("[perf] accueil : patients")
        s.script("window.dispatchEvent(new CustomEvent('catalog:sync-applied', {detail: null}))")
        wait_until(lambda: s.log_text().count("[perf] accueil : patients") > before, 120, 0.2, what="the silent reload")
        line = [l for l in s.log_text().splitlines() if "[perf] accueil : patients" in l][-1]
        out["silent_reload"] = json.loads(line.split(" | ", 1)[1])
        out["backend_silent_reload"] = s.ok("perf_take", {})
        progress(out)

        queries = ["helene", "lefevre 12", "bilan", "zoe martin", "suivi 3", "eloise", "garcia 40", "implant",
                   "dupont", "theo", "urgence 5", "chloe", "francois", "moreau 100", "controle"]
        column = []
        for r in range(opts.rounds):
            q = queries[r % len(queries)]
            column.append(s.async_script(MEASURE, "[aria-label='Rechercher…']", q, "column"))
            clear_field(s, "[aria-label='Rechercher…']")
            time.sleep(0.4)
        out["home_search_keystroke_to_drawn"] = stats(column)
        # The command alone, called from the page (back end and bridge, no drawing).
        direct = []
        for r in range(opts.rounds):
            q = queries[r % len(queries)]
            direct.append(s.async_script(
                "const done = arguments[arguments.length - 1]; const t0 = performance.now();"
                "window.__OSTREL__.invoke('home_search', {query: arguments[0], specialtyId: null, limit: 20})"
                ".then(() => done(performance.now() - t0), e => done(-1));", q))
        out["home_search_command_only"] = stats(direct)
        # The two patient pages alone, called from the page while it is idle
        # (back end and channel, no drawing).
        pages = []
        for r in range(opts.rounds):
            pages.append(s.async_script(
                "const done = arguments[arguments.length - 1]; const t0 = performance.now();"
                "Promise.all([0, 5000].map(o => window.__OSTREL__.invoke('patient_list', {limit: 5000, offset: o})))"
                ".then(() => done(performance.now() - t0), e => done(-1));"))
        out["patient_list_pages_command_only"] = stats(pages)
        progress(out)
        out["home_search_after_debounce"] = stats([v - 180 for v in column])

        filt = []
        for r in range(opts.rounds):
            q = ["hel", "lef", "zoe", "mar", "ber"][r % 5]
            s.script("window.__expectShown = arguments[0]", count_matches(s, q))
            filt.append(s.async_script(MEASURE, "#patients-search", q, "patients"))
            clear_field(s, "#patients-search")
            time.sleep(0.5)
        out["patients_filter_keystroke_to_drawn"] = stats(filt)


def count_matches(s, q):
    """How many rows the patients column must show for `q` (accents and case ignored)."""
    rows = s.ok("patient_list", {"limit": 100000, "offset": 0})
    import unicodedata

    def fold(t):
        return "".join(c for c in unicodedata.normalize("NFD", t) if unicodedata.category(c) != "Mn").lower()
    return sum(1 for r in rows if q in fold(f"{r['prenom']} {r['nom']}") or q in fold(f"{r['nom']} {r['prenom']}"))


if __name__ == "__main__":
    main()
