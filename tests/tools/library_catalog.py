#!/usr/bin/env python3
"""A catalog for the photo library: patients with one or two sessions each,
small ImageMagick JPEGs imported by back-end command, and ratings, colour
labels and custom labels spread over the photos. Used by the library's
end-to-end test (a few hundred photos) and its bench (3,000 photos over 200
patients).

The back end refuses a file already in a session (same content), not in
another session: a handful of distinct JPEGs (each with its own shooting
day) is made once and imported into every session, several imports at once
from inside the page. Everything is deterministic for a given seed.

    from library_catalog import make_jpegs, build_catalog
    files = make_jpegs(folder)                       # before the window opens
    cat = build_catalog(s, files, patients=20, photos=300)   # signed in, catalog open

`build_catalog` answers a dict: {"patients": [{id, nom, prenom}], "sessions":
[{id, patientId, title}], "photos": [{id, patientId, sessionId, rating,
colorLabel, labelId}], "labels": [{id, labelText}], "seconds": {...}}."""
import datetime
import json
import os
import random
import subprocess
import time

COLOURS = ["none", "red", "orange", "yellow", "green", "blue", "purple"]
NAMES = ["Martin", "Bernard", "Thomas", "Petit", "Robert", "Richard", "Durand", "Dubois", "Moreau", "Laurent",
         "Simon", "Michel", "Lefebvre", "Leroy", "Roux", "David", "Bertrand", "Morel", "Fournier", "Girard"]
FIRST = ["Inès", "Léa", "Jules", "Hugo", "Chloé", "Louis", "Emma", "Noah", "Zoé", "Lucas", "Manon", "Adam"]
LABELS = ["Face", "Profil", "Occlusion", "Sourire"]


def make_jpegs(folder, count=16, size="320x240"):
    """`count` distinct small JPEGs (gradients of distinct colours), each with
    its own EXIF shooting day, in one exiftool run. Answers their paths."""
    os.makedirs(folder, exist_ok=True)
    rnd = random.Random(7)
    paths, args = [], []
    start = datetime.datetime(2024, 1, 8, 9, 0, 0)
    for i in range(count):
        path = os.path.join(folder, f"IMG_{i + 1:04d}.jpg")
        a = "#%02x%02x%02x" % (rnd.randrange(60, 230), rnd.randrange(60, 230), rnd.randrange(60, 230))
        subprocess.run(["convert", "-size", size, f"gradient:{a}-#181818", "-quality", "85", path], check=True)
        when = (start + datetime.timedelta(days=3 * i, minutes=7 * i)).strftime("%Y:%m:%d %H:%M:%S")
        args += ["-q", "-overwrite_original", f"-DateTimeOriginal={when}", path, "-execute"]
        paths.append(path)
    argfile = os.path.join(folder, "exif.args")
    with open(argfile, "w", encoding="utf-8") as f:
        f.write("\n".join(args[:-1]) + "\n")
    subprocess.run(["exiftool", "-@", argfile], check=True)
    os.remove(argfile)
    return paths


# Runs a list of commands inside the page, `parallel` at a time, in the
# background: the answers land in window.__libCatalog[key] (polled from
# Python, so that no single WebDriver call runs for long).
RUN_JOBS = """
const [key, jobs, parallel] = arguments;
const box = (window.__libCatalog = window.__libCatalog || {});
const state = (box[key] = {done: 0, total: jobs.length, out: new Array(jobs.length), finished: false});
let next = 0;
async function worker() {
  while (next < jobs.length) {
    const i = next++;
    try {
      const r = await window.__OSTREL__.invoke(jobs[i][0], jobs[i][1]);
      state.out[i] = {ok: r === undefined ? null : r};
    } catch (e) {
      state.out[i] = {err: String(e)};
    }
    state.done++;
  }
}
Promise.all(Array.from({length: Math.max(1, parallel)}, worker)).then(() => { state.finished = true; });
return true;
"""


def run_jobs(s, jobs, parallel=8, timeout=900, what="commands"):
    """Runs [(command, args)] in the page; answers their results in order.
    A failed command raises with its text."""
    key = f"k{time.monotonic_ns()}"
    s.script(RUN_JOBS, key, [[c, a] for c, a in jobs], parallel)
    deadline = time.monotonic() + timeout
    while True:
        state = s.script("const st = window.__libCatalog[arguments[0]];"
                         "return st.finished ? JSON.stringify(st.out) : st.done", key)
        if isinstance(state, str):
            break
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what}: {state}/{len(jobs)} done after {timeout} s")
        time.sleep(0.2)
    s.script("delete window.__libCatalog[arguments[0]]", key)
    out = json.loads(state)
    errors = [(jobs[i][0], r["err"]) for i, r in enumerate(out) if "err" in r]
    if errors:
        raise RuntimeError(f"{what}: {len(errors)} failed, first: {errors[0]}")
    return [r["ok"] for r in out]


def build_catalog(s, files, patients=200, photos=3000, seed=1, specialty="ortho", parallel_imports=4):
    """Fills the open catalog: `patients` patients, one or two sessions each
    (at most len(files) photos a session), `photos` photos in all, then the
    ratings (0 to 5), colour labels (half without) and custom labels."""
    rnd = random.Random(seed)
    t0 = time.monotonic()
    # Photos per patient: as even as possible.
    per_patient = [photos // patients + (1 if i < photos % patients else 0) for i in range(patients)]
    people = [(NAMES[i % len(NAMES)] + ("" if i < len(NAMES) else f"-{i // len(NAMES)}"), FIRST[(i * 7) % len(FIRST)])
              for i in range(patients)]
    ids = run_jobs(s, [("patient_create", {"params": {"nom": n, "prenom": p}}) for n, p in people], what="patients")
    out = {"patients": [{"id": i, "nom": n, "prenom": p} for i, (n, p) in zip(ids, people)], "sessions": [], "photos": []}

    plan = []  # (patient index, title, count)
    cap = len(files)
    for i, n in enumerate(per_patient):
        parts = [n] if n <= cap and rnd.random() < 0.5 else [n - n // 2, n // 2]
        while any(x > cap for x in parts):
            parts = [min(cap, x) for x in parts] + [sum(max(0, x - cap) for x in parts)]
        for k, c in enumerate(x for x in parts if x > 0):
            plan.append((i, f"Séance {k + 1}", c))
    sids = run_jobs(s, [("session_create", {"params": {"patientId": out["patients"][i]["id"], "title": t,
                                                       "specialtyId": specialty}})
                        for i, t, _ in plan], what="sessions")
    for (i, t, c), sid in zip(plan, sids):
        out["sessions"].append({"id": sid, "patientId": out["patients"][i]["id"], "title": t, "count": c})
    t1 = time.monotonic()

    imports = []
    for k, sess in enumerate(out["sessions"]):
        start = (k * 5) % len(files)
        chosen = [files[(start + j) % len(files)] for j in range(sess["count"])]
        imports.append(("ingest_import_files", {"paths": chosen, "patientId": sess["patientId"], "sessionId": sess["id"]}))
    answers = run_jobs(s, imports, parallel=parallel_imports, what="imports")
    for sess, got in zip(out["sessions"], answers):
        if len(got) != sess["count"]:
            raise RuntimeError(f"session {sess['id']}: {len(got)} of {sess['count']} photos imported")
        for x in got:
            out["photos"].append({"id": x["id"], "patientId": sess["patientId"], "sessionId": sess["id"],
                                  "rating": 0, "colorLabel": "none", "labelId": None})
    t2 = time.monotonic()

    # Ratings and colours, one command a photo; labels a batch a label.
    labels = s.ok("custom_label_list", {})
    known = {l["labelText"]: l["id"] for l in (labels.get("predefined") or []) + (labels.get("custom") or [])}
    for text in LABELS:
        if text not in known:
            s.ok("custom_label_create", {"labelText": text})
    labels = s.ok("custom_label_list", {})
    known = {l["labelText"]: l["id"] for l in (labels.get("predefined") or []) + (labels.get("custom") or [])}
    out["labels"] = [{"id": known[t], "labelText": t} for t in LABELS]
    writes, by_label = [], {}
    for p in out["photos"]:
        p["rating"] = rnd.choice([0, 0, 1, 2, 3, 3, 4, 5])
        p["colorLabel"] = rnd.choice(COLOURS[:1] * 6 + COLOURS[1:])
        if p["rating"]:
            writes.append(("photo_set_rating", {"photoId": p["id"], "rating": p["rating"]}))
        if p["colorLabel"] != "none":
            writes.append(("photo_set_color_label", {"photoId": p["id"], "colorLabel": p["colorLabel"]}))
        if rnd.random() < 0.3:
            lab = out["labels"][rnd.randrange(len(LABELS))]["id"]
            p["labelId"] = lab
            by_label.setdefault(lab, []).append(p["id"])
    writes += [("photo_batch_set_label", {"photoIds": v, "labelId": k}) for k, v in by_label.items()]
    run_jobs(s, writes, parallel=8, what="ratings, colours and labels")
    t3 = time.monotonic()
    out["seconds"] = {"patients_sessions": round(t1 - t0, 1), "imports": round(t2 - t1, 1),
                      "classification": round(t3 - t2, 1)}
    return out
