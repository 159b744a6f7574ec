"""What the editor benches share: the run's end (GPU and load noted, home
removed, figures printed and written), the figures table and the RESULTS.md
section pieces."""
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import load_guard  # noqa: E402

import test_frontend as fe  # noqa: E402

# The load from the script's start (its import) to the figures' end.
WATCH = load_guard.LoadWatch()


def fmt(st, key="median"):
    return "—" if not st else f"{st[key]:g}"


def markdown_table(rows):
    """(figure, measured, goal) rows as the RESULTS.md table."""
    lines = ["| figure | measured (ms unless stated) | goal |", "|---|---|---|"]
    lines += [f"| {a} | {b} | {c} |" for a, b, c in rows]
    return "\n".join(lines)


def note_gpu_and_load(s, out):
    """The GPU adapter the program logged and the load average, into out["machine"]."""
    adapter = [l for l in s.log_text().splitlines() if "[GPU] Adapter:" in l]
    out["machine"]["gpu"] = adapter[0].split("[GPU] Adapter:", 1)[1].strip() if adapter else "?"
    WATCH.finish()
    out["machine"]["load"] = " ".join(f"{x:.1f}" for x in WATCH.end)
    out["machine"]["load_watch"] = WATCH.as_dict()


def drop_home(mock, home):
    mock.stop()
    if not os.environ.get("OSTREL_E2E_KEEP_HOME"):
        shutil.rmtree(home, ignore_errors=True)


def report(opts, out, render_table, write_results):
    """Prints the raw figures and the table; writes them unless --no-write."""
    print(json.dumps(out, ensure_ascii=False, indent=1))
    table = render_table(out)
    print(table)
    if not opts.no_write:
        write_results(opts.results, out, table)


def machine_text(out):
    m = out["machine"]
    judged = "" if WATCH.idle else " (a loaded machine: no figure here is called met)"
    return (f"Machine: {m['nproc']} processors ({m['cpu']}), GPU adapter {m.get('gpu', '?')}, "
            f"{WATCH.text()}{judged}; ")


def raw_figures(figures):
    return ["<details><summary>raw figures</summary>", "", "```json",
            json.dumps(figures, ensure_ascii=False, indent=1),
            "```", "", "</details>", ""]


def append_section(path, section):
    with open(path, "a", encoding="utf-8") as f:
        f.write("\n" + "\n".join(section))


def add_results_options(parser):
    """--results (this folder's RESULTS.md) and --no-write."""
    parser.add_argument("--results", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "RESULTS.md"))
    parser.add_argument("--no-write", action="store_true", help="print only, leave RESULTS.md alone")


def window_1920(s, out):
    """The window set to 1920 × 1080; what the page then measures, into out["window"]."""
    s._request("POST", f"/session/{s.session_id}/window/rect", {"x": 0, "y": 0, "width": 1920, "height": 1080})
    out["window"] = s.script("return {innerWidth: innerWidth, innerHeight: innerHeight, dpr: devicePixelRatio}")


def click_patient(s, p, patient, title):
    """The patient's row in the patients list, until its session `title` shows."""
    fe.FirstRunAndDeepLink.click_css(s, f".patient-row[data-patient-id='{patient}']")
    p.wait_text(title, 40)


def exiftool_batch(folder, args):
    """One exiftool run for all `args` (files' option groups each ended by "-execute")."""
    argfile = os.path.join(folder, "exif.args")
    with open(argfile, "w", encoding="utf-8") as f:
        f.write("\n".join(args[:-1]) + "\n")
    subprocess.run(["exiftool", "-@", argfile], check=True)
    os.remove(argfile)
