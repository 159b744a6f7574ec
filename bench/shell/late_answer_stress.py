#!/usr/bin/env python3
"""Calls answered after the command channel went idle, on a busy machine:
does the program's process ever fall?

WebKit drops the JavaScript context of the command channel after 10 s
unused and makes a new one, in another virtual machine, at its next use.
Two flows, each run one window session:

  --flow export (the user's): sign-in, a catalog made in the wizard, a
  patient's session of three photos of 24 MP (a DNG, a portrait whose face
  the page's detector finds, a fractal JPEG), the session opened from the
  patients list, Ctrl+A, Ctrl+E, then EXPORTS exports from the screen's
  button, each to "Export terminé !" and followed by a pause of 10 to 20 s
  in which nothing is asked of the window. Under load the screen's own
  calls (its composition preview) can stay unanswered that long.

  --flow held (the cause, many times a run): CYCLES times, the page makes
  CALLS calls, each in its own message (plugin:http|fetch_send to a
  loopback server that holds them), nothing is asked of the window for
  14 s, the server answers them all, the page sends small messages for 3 s,
  and nothing is asked for 13 s more (WebKit then drops the context of
  those answers: the moment the program used to fall).

Meanwhile BUSY processes spin on the machine. Core dumps are on; with the
kernel's core pattern "core" they land in the crashing process's folder,
which is the run's (the script leaves that system setting alone); gdb,
when installed, reads each core
and its backtrace is printed. tests/e2e/reply_watch.c is preloaded into the
program: it counts the replies of the channel serialised in another
JavaScript context than their value's (the fault that crashed the program).
In the export flow the page's messages are timed from the page too, and
those whose reply took more than 5 s are named.

    bench/shell/late_answer_stress.py --binary build/ostrel --watch build/tests/e2e/libostrel_reply_watch.so \\
        [--flow held] [--runs 10] [--cycles 4] [--calls 60] [--busy 8]
    bench/shell/late_answer_stress.py --flow export --make-dng build/tests/raw_decoder/raw_decoder_make_dng ...

Not run by ctest (a run lasts one to three minutes). Prints one line per
run and the figures: runs, runs whose program fell, cores, faults of the
watch, the load.
"""
import argparse
import glob
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.normpath(os.path.join(HERE, "..", "..", "tests"))
sys.path.insert(0, os.path.join(TESTS, "e2e"))
import window_bench  # noqa: E402
window_bench.enter()
from ostrel_e2e import Session, wait_until  # noqa: E402
from held_server import HeldServer  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import test_session_editor as se  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
import busy  # noqa: E402
import load_guard  # noqa: E402

W, H = 6000, 4000
IDLE = 14.0  # beyond WebKit's 10 s

# Times every message of the page from the page (the channel is the web
# view's; the bridge itself is frozen): the names of the calls of each
# message whose reply took more than 5 s.
SPY = """
window.__slowReplies = [];
const channel = window.webkit.messageHandlers.ostrel;
const post = channel.postMessage.bind(channel);
channel.postMessage = function (message) {
  const sent = performance.now();
  const p = post(message);
  Promise.resolve(p).finally(() => {
    const took = performance.now() - sent;
    if (took > 5000) {
      const names = (String(message).match(/"cmd":"[^"]*"/g) || []).map((c) => c.slice(7, -1));
      window.__slowReplies.push({ms: Math.round(took), calls: names.slice(0, 5)});
    }
  });
  return p;
};
"""

# The held flow: one call a message (5 ms apart, so that no two share a
# message), each a fetch_send the loopback server holds.
HOLD = """
const [urls] = arguments;
const B = window.__OSTREL__;
window.__heldDone = 0;
window.__heldSent = 0;
let k = 0;
const next = () => {
  if (k >= urls.length) return;
  const url = urls[k++];
  B.invoke('plugin:http|fetch', {clientConfig: {method: 'GET', url}}).then((rid) => {
    const count = () => { window.__heldDone++; };
    B.invoke('plugin:http|fetch_send', {rid}).then(count, count);
    window.__heldSent++;
    setTimeout(next, 5);
  });
};
next();
"""
CHURN = """
const B = window.__OSTREL__;
let n = 0;
const t = setInterval(() => {
  for (let i = 0; i < 3; i++) B.invoke('plugin:path|normalize', {path: '/a/' + 'x'.repeat(20 + (n++ % 300))});
}, 10);
setTimeout(() => clearInterval(t), 3000);
"""


def make_photos(folder, make_dng):
    """A DNG, a portrait and a fractal, each 24 MP."""
    os.makedirs(folder, exist_ok=True)
    dng = os.path.join(folder, "IMG_2001.dng")
    subprocess.run([make_dng, dng, str(W), str(H)], check=True, stdout=subprocess.DEVNULL)
    portrait = os.path.join(folder, "IMG_2002.jpg")
    subprocess.run(["convert", os.path.join(TESTS, "fixtures", "portrait.jpg"), "-resize", f"{H}x{H}",
                    "-gravity", "center", "-background", "#503c32", "-extent", f"{W}x{H}", "-quality", "92", portrait],
                   check=True)
    fractal = os.path.join(folder, "IMG_2003.jpg")
    subprocess.run(["convert", "-size", f"{W // 4}x{H // 4}", "-seed", "7", "plasma:fractal", "-resize", f"{W}x{H}!",
                    "-quality", "92", fractal], check=True)
    return [dng, portrait, fractal]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def idle(pid, seconds):
    """Waits without a request to the window; False once the program is gone."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not alive(pid):
            return False
        time.sleep(0.5)
    return alive(pid)


def backtrace(binary, core):
    if shutil.which("gdb") is None:
        return f"(no gdb here to read {core})"
    out = subprocess.run(["gdb", "-batch", "-ex", "bt 25", binary, core], capture_output=True, text=True, timeout=300)
    return "\n".join(line for line in out.stdout.splitlines() if line.startswith("#"))


def export_flow(s, pid, home, opts, photos, seen):
    p = fe.Page(s)
    ed = se.Screen(s)
    state = {}

    def fill(s):
        patient = s.ok("patient_create", {"params": {"nom": "Durand", "prenom": "Léa"}})
        session = s.ok("session_create", {"params": {"patientId": patient, "title": "Bilan", "specialtyId": "ortho"}})
        got = s.ok("ingest_import_files", {"paths": photos, "patientId": patient, "sessionId": session})
        if len(got) != len(photos):
            raise SystemExit(f"imported {got}")
        state["patient"] = patient

    se.sign_in_and_fill(s, p, os.path.join(home, "Cabinet", "Catalogue"), fill)
    fe.FirstRunAndDeepLink.click_css(s, f".patient-row[data-patient-id='{state['patient']}']")
    p.wait_text("Bilan")
    se.open_session(s, p, "Bilan")
    wait_until(lambda: len(ed.strip()) == 3, 120, 0.2, what="the strip")
    s.script(SPY)
    ed.key("a", ctrl=True)
    ed.key("e", ctrl=True)
    p.wait_text("Images (3)", timeout=120)
    for e in range(opts.exports):
        target = os.path.join(home, "Sorties", f"e{e}")
        os.makedirs(target)
        s.ok("plugin:automation|push_dialog_answer", {"answer": target})
        s.script("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Parcourir').click()")
        wait_until(lambda: s.script("return document.querySelector('[data-testid=export-folder]').value") == target,
                   60, 0.2, what="the folder chosen")
        wait_until(lambda: s.script("const b = document.querySelector('[data-testid=export-button]');"
                                    "if (!b || b.disabled) return false; b.click(); return true"), 120, 0.3,
                   what="the export button")
        wait_until(lambda: not alive(pid) or s.script(
            "const p = document.querySelector('[data-testid=export-progress]');"
            "return !!p && p.dataset.complete === '1' && p.innerText.includes('Export terminé')"), 900, 0.5,
            what="Export terminé !")
        # The user looks at the result: nothing is asked of the window.
        if not idle(pid, random.uniform(opts.pause_min, opts.pause_max)):
            return
        seen["done"] += 1
        s.script("[...document.querySelectorAll('[data-testid=export-progress] button')]"
                 ".find(b => b.textContent.trim() === 'Fermer')?.click()")
    seen["slow"] = s.script("return window.__slowReplies || []")


def held_flow(s, pid, held, opts, seen):
    for cycle in range(opts.cycles):
        group = f"r{seen['run']}c{cycle}"
        urls = [f"http://127.0.0.1:{held.port}/{group}/{i}/{'q' * random.randint(1, 300)}" for i in range(opts.calls)]
        s.script(HOLD, urls)
        wait_until(lambda: s.script("return window.__heldSent") == opts.calls, 120, 0.2, what="the held calls sent")
        if not idle(pid, IDLE):
            return
        held.release(group)
        if not idle(pid, 2):
            return
        s.script(CHURN)
        if not idle(pid, 3.5 + IDLE - 1):
            return
        if s.script("return window.__heldDone") != opts.calls:
            raise RuntimeError(f"{s.script('return window.__heldDone')} of {opts.calls} held calls answered")
        seen["done"] += 1


def one_run(n, opts, photos, held, folder):
    """One window session; what it saw."""
    run = os.path.join(folder, f"run{n:03d}")
    os.makedirs(run)
    watch_file = os.path.join(run, "reply-watch.log")
    open(watch_file, "w").close()
    mock = fd.mock_without_terms()
    home = tempfile.mkdtemp(prefix="ostrel-late-stress-")
    here = os.getcwd()
    os.chdir(run)  # the program's folder: its core lands here
    seen = {"run": n, "done": 0, "fell": None, "cores": [], "faults": [], "slow": []}
    s = None
    pid = None
    try:
        fe.write_central_override(home, mock.url)
        s = Session(fe.BINARY, home=home, env={"LD_PRELOAD": opts.watch, "OSTREL_REPLY_WATCH": watch_file}).start()
        pid = s.app_pid()
        if opts.flow == "export":
            export_flow(s, pid, home, opts, photos, seen)
        else:
            held_flow(s, pid, held, opts, seen)
    except Exception as e:  # a run that cannot go on is reported, the others go on
        seen["error"] = f"{type(e).__name__}: {e}"[:300]
    finally:
        if pid is not None and not alive(pid):
            seen["fell"] = time.strftime("%H:%M:%S")
        if pid is not None:
            with open(watch_file) as f:
                seen["faults"] = [line for line in f.read().splitlines() if line.startswith(f"{pid} fault")]
        if s is not None:
            try:
                s.close()
            except Exception:
                pass
        mock.stop()
        shutil.rmtree(home, ignore_errors=True)
        os.chdir(here)
    for core in glob.glob(os.path.join(run, "core*")):
        seen["cores"].append(backtrace(fe.BINARY, core))
        if not opts.keep_cores and shutil.which("gdb"):
            os.remove(core)
    return seen


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--watch", required=True, help="the built tests/e2e/reply_watch.c (libostrel_reply_watch.so)")
    ap.add_argument("--flow", choices=("held", "export"), default="held")
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--busy", type=int, default=8)
    ap.add_argument("--cycles", type=int, default=4, help="held flow: cycles a run")
    ap.add_argument("--calls", type=int, default=60, help="held flow: calls held a cycle")
    ap.add_argument("--make-dng", help="export flow: the built raw_decoder_make_dng")
    ap.add_argument("--exports", type=int, default=3, help="export flow: exports a run")
    ap.add_argument("--pause-min", type=float, default=10.0)
    ap.add_argument("--pause-max", type=float, default=20.0)
    ap.add_argument("--out", help="folder of the runs' logs and cores (a new one under /tmp by default)")
    ap.add_argument("--keep-cores", action="store_true")
    opts = ap.parse_args()
    if opts.flow == "export" and not opts.make_dng:
        ap.error("--flow export needs --make-dng")
    fe.BINARY = os.path.abspath(opts.binary)
    opts.watch = os.path.abspath(opts.watch)
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    folder = opts.out or tempfile.mkdtemp(prefix="ostrel-late-stress-runs-")
    os.makedirs(folder, exist_ok=True)
    fixtures = tempfile.mkdtemp(prefix="ostrel-late-stress-photos-")
    # Answers of several sizes: the path three times over, a header of 10 to 400 bytes.
    held = HeldServer(lambda path: ([("X-Pad", "p" * random.randint(10, 400))], (path * 3).encode()))
    watch = load_guard.LoadWatch()
    results = []
    unit = "exports" if opts.flow == "export" else "cycles"
    try:
        photos = make_photos(fixtures, os.path.abspath(opts.make_dng)) if opts.flow == "export" else []
        with busy.Busy(opts.busy):
            for n in range(opts.runs):
                r = one_run(n, opts, photos, held, folder)
                results.append(r)
                planned = opts.exports if opts.flow == "export" else opts.cycles
                print(f"run {n + 1}/{opts.runs}: {unit} {r['done']}/{planned}, "
                      f"{'FELL at ' + r['fell'] if r['fell'] else 'alive'}, faults {len(r['faults'])}, "
                      f"cores {len(r['cores'])}, 1-min load {load_guard.load_now()[0]:.1f}"
                      + (f", slow replies {r['slow']}" if r["slow"] else "")
                      + (f", error {r['error']}" if r.get("error") and not r["fell"] else ""), flush=True)
                for bt in r["cores"]:
                    print("  core backtrace:\n" + "\n".join("    " + line for line in bt.splitlines()[:12]), flush=True)
                for f in r["faults"][:2]:
                    print("  " + f, flush=True)
    finally:
        held.stop()
        shutil.rmtree(fixtures, ignore_errors=True)
    watch.finish()
    fell = sum(1 for r in results if r["fell"])
    print(f"{opts.flow} flow: {len(results)} runs, {sum(r['done'] for r in results)} {unit}, {fell} fell, "
          f"{sum(len(r['cores']) for r in results)} cores, {sum(len(r['faults']) for r in results)} faults of the "
          f"reply watch in {sum(1 for r in results if r['faults'])} runs, "
          f"{sum(1 for r in results if r.get('error') and not r['fell'])} runs cut short otherwise; "
          f"{opts.busy} busy processes; {watch.text()}")
    print(f"runs' folder: {folder}")


if __name__ == "__main__":
    main()
