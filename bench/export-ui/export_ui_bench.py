#!/usr/bin/env python3
"""The export screen against the back end's own times, timed in the page.

  - 20 photos of 1600 × 1200: the export button's click, once the screen has
    looked for the eyes of every photo, to "Export terminé !" (the progress
    bar marked complete), against `export_start` called from the page to its
    last `export_status`, same request, same folder policy;
  - a session of N photos (100 by default), all selected: Ctrl+E in the
    session screen to the first preview picture shown on the export screen
    (and to the first frame of the engine's "export-preview" pane);
  - one photo: the copy dialog's key to the "Image copiée" toast, against
    `photo_copy_to_clipboard` called from the page.
Each figure is the median of a few rounds, the page and the back end taking
turns. WebKit gives the page no heap figure: the web process's RSS is
sampled instead, before and after.

    bench/export-ui/export_ui_bench.py --binary build/ostrel [--photos 100] [--rounds 3]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import window_bench  # noqa: E402
window_bench.enter()
from ostrel_e2e import Session, wait_until  # noqa: E402
import test_frontend as fe  # noqa: E402
import test_frontdesk as fd  # noqa: E402
import test_session_editor as se  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import load_guard  # noqa: E402


def make_photos(folder, prefix, n):
    os.makedirs(folder, exist_ok=True)
    base = os.path.join(folder, "base.jpg")
    subprocess.run(["convert", "-size", "400x300", "pattern:checkerboard", "-scale", "400%", "-quality", "92", base],
                   check=True)
    out = []
    for i in range(n):
        p = os.path.join(folder, f"{prefix}{i:03d}.jpg")
        # A mark of its own on each: photos of the same content would be imported once.
        subprocess.run(["convert", base, "-fill", f"#{(i * 37) % 256:02x}6040", "-tint", "50", "-fill", "white",
                        "-draw", f"rectangle {(i % 100) * 15},{(i // 100) * 15} {(i % 100) * 15 + 10},{(i // 100) * 15 + 10}",
                        p], check=True)
        out.append(p)
    os.remove(base)
    return out


BACKEND_EXPORT = """
const [ids, folder, done] = arguments;
// Items may finish before export_start's answer names them: those are kept aside.
const left = new Set(); const finished = new Map(); let known = false; let t0 = 0; let off = null;
const end = (t) => { off && off(); done(t); };
window.__OSTREL__.event.listen('export_status', (e) => {
  const p = e.payload || {};
  if (p.status !== 'completed' && p.status !== 'failed') return;
  if (!known) { finished.set(p.queueItemId, performance.now() - t0); return; }
  if (left.delete(p.queueItemId) && !left.size) end(performance.now() - t0);
}).then((u) => {
  off = u; t0 = performance.now();
  const input = {photoIds: ids, recipeIds: [], settings: {name: 'Export', format: 'jpeg', quality: 92,
    scaleMode: 'none', scaleValue: null, scaleHeight: null, sharpenAmount: 0, noUpscale: true},
    outputFolder: folder, watermark: null, namingTemplate: '{{tag}}', numbering: false,
    existingFiles: 'add_suffix', anonymize: null, anonymizeStrength: 0.9, imageTexts: null, drawings: null,
    sendToDevice: null};
  window.__OSTREL__.invoke('export_start', {input}).then((r) => {
    let last = 0;
    for (const id of r) {
      if (finished.has(id)) last = Math.max(last, finished.get(id));
      else left.add(id);
    }
    known = true;
    if (!left.size) end(last);
  }, (e) => end(-1));
});
"""

PAGE_EXPORT = """
const done = arguments[arguments.length - 1];
const b = document.querySelector('[data-testid=export-button]');
const t0 = performance.now();
const o = new MutationObserver(() => {
  const p = document.querySelector('[data-testid=export-progress]');
  if (p && p.dataset.complete === '1' && p.innerText.includes('Export terminé !')) { o.disconnect(); done(performance.now() - t0); }
});
o.observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});
b.click();
"""

PAGE_OPEN = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
let first = null;
const check = () => {
  const v = document.querySelector('[data-testid=export-preview]');
  const img = document.querySelector('[data-testid=export-preview-image]');
  const shown = v && ((v.dataset.previewSource === 'composition' && img && img.complete && img.naturalWidth > 0)
                      || (v.dataset.previewSource === 'pane' && v.dataset.frameSeq));
  if (shown && first === null) first = performance.now() - t0;
  if (v && v.dataset.frameSeq) { done([first, performance.now() - t0]); return; }
  if (performance.now() - t0 > 30000) { done([first, null]); return; }
  requestAnimationFrame(check);
};
document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'e', code: 'KeyE', ctrlKey: true, bubbles: true, cancelable: true}));
requestAnimationFrame(check);
"""

BACKEND_COPY = """
const [id, done] = arguments; const t0 = performance.now();
window.__OSTREL__.invoke('photo_copy_to_clipboard', {photoId: id, mode: 'processed'}).then(() => done(performance.now() - t0), () => done(-1));
"""

PAGE_COPY = """
const done = arguments[arguments.length - 1];
const t0 = performance.now();
const o = new MutationObserver(() => {
  if (document.body.innerText.includes('Image copiée')) { o.disconnect(); done(performance.now() - t0); }
});
o.observe(document.body, {subtree: true, childList: true, characterData: true});
window.dispatchEvent(new KeyboardEvent('keydown', {key: '2', bubbles: true}));
"""


def detection_done(s):
    """Waits until the export screen has looked for the eyes of all its photos (no
    detection note for 1.5 s): the export is timed from a click made after it, as a
    user who looks at the preview before exporting."""
    quiet = []
    wait_until(lambda: quiet.append(not s.script("return !!document.querySelector('.exp-privacy-note')"))
               or quiet[-8:] == [True] * 8, 300, 0.2, what="the eye detection of every photo")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--photos", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=3)
    opts = ap.parse_args()
    watch = load_guard.watch_run()
    fe.BINARY = os.path.abspath(opts.binary)
    mock = fd.mock_without_terms()
    home = tempfile.mkdtemp(prefix="ostrel-export-bench-")
    try:
        fe.write_central_override(home, mock.url)
        catalog = os.path.join(home, "Cabinet", "Catalogue")
        twenty = make_photos(os.path.join(home, "A"), "a", 20)
        many = make_photos(os.path.join(home, "B"), "b", opts.photos)
        out = os.path.join(home, "Sorties")
        state = {}

        def fill(s):
            patient = s.ok("patient_create", {"params": {"nom": "Banc", "prenom": "Essai"}})
            for title, files in (("Vingt", twenty), ("Cent", many)):
                sid = s.ok("session_create", {"params": {"patientId": patient, "title": title, "specialtyId": "ortho"}})
                got = s.ok("ingest_import_files", {"paths": files, "patientId": patient, "sessionId": sid})
                state[title] = [x["id"] for x in got]
            state["patient"] = patient

        with Session(fe.BINARY, home=home) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            se.sign_in_and_fill(s, p, catalog, fill)
            fe.FirstRunAndDeepLink.click_css(s, f".patient-row[data-patient-id='{state['patient']}']")
            rss = {"start": s.web_rss_mib()}

            def select_all():
                """Ctrl+A puts every visible photo in the multi-selection and the first 16 in the
                multi-view; taking those 16 out of the view (ctrl-clicks) leaves the single view
                with the whole multi-selection, which is what Ctrl+E exports."""
                ed.key("a", ctrl=True)
                slots = wait_until(lambda: len(ed.items_with("fs-multi")) >= 2 and ed.items_with("fs-multi"), 20, 0.1,
                                   what="the multi-view")
                # The last one out of the view leaves the single view with the photo left.
                for pid in reversed(slots[1:]):
                    before = len(ed.items_with("fs-multi"))
                    ed.click_item(pid, ctrl=True)
                    wait_until(lambda: len(ed.items_with("fs-multi")) < before, 10, 0.05,
                               what=f"{pid} out of the multi-view")

            def back_to_session():
                s.script("[...document.querySelectorAll('[data-testid=export-page] button')]"
                         ".find(b => b.textContent.trim() === 'Retour').click()")
                wait_until(lambda: s.script("const r = document.querySelector('[data-testid=session-editor]');"
                                            "return !!r && r.getAttribute('data-loading') !== 'true'"), 60, 0.2,
                           what="back in the session")

            def leave_session():
                s.script("document.querySelector('[aria-label=\"Retour à la liste des séances\"]').click()")
                wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=session-editor]')"),
                           60, 0.2, what="the patient page")

            # The session of N photos: Ctrl+E to the first preview shown.
            p.wait_text("Cent")
            se.open_session(s, p, "Cent")
            wait_until(lambda: len(ed.strip()) >= min(opts.photos, 20), 60, 0.2, what="the strip")
            select_all()
            opens, frames = [], []
            for _ in range(opts.rounds):
                first, frame = s.async_script(PAGE_OPEN)
                opens.append(first)
                frames.append(frame)
                p.wait_text(f"Images ({opts.photos})")
                state["shown"] = s.script("return document.querySelectorAll('[data-testid=export-list] li').length")
                rss["many"] = max(rss.get("many", 0), s.web_rss_mib())
                back_to_session()
            leave_session()

            # The session of 20: exports.
            p.wait_text("Vingt")
            se.open_session(s, p, "Vingt")
            wait_until(lambda: len(ed.strip()) == 20, 60, 0.2, what="the strip")
            select_all()
            ed.key("e", ctrl=True)
            p.wait_text("Images (20)")
            ui, back = [], []
            for r in range(opts.rounds):
                folder = os.path.join(out, f"page{r}")
                os.makedirs(folder)
                s.ok("plugin:automation|push_dialog_answer", {"answer": folder})
                s.script("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Parcourir').click()")
                wait_until(lambda: s.script("return document.querySelector('[data-testid=export-folder]').value") == folder, 10)
                detection_done(s)
                ui.append(s.async_script(PAGE_EXPORT))
                rss["export"] = max(rss.get("export", 0), s.web_rss_mib())
                s.script("[...document.querySelectorAll('[data-testid=export-progress] button')].find(b => b.textContent.trim() === 'Fermer').click()")
                back.append(s.async_script(BACKEND_EXPORT, state["Vingt"], os.path.join(out, f"back{r}")))
            back_to_session()

            # One photo: the copy key to its toast.
            copy_ui, copy_back = [], []
            first = state["Vingt"][0]
            for _ in range(opts.rounds):
                ed.click_item(first)
                wait_until(lambda: ed.current() == first, 10, 0.1)
                ed.key("c", ctrl=True)
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=copy-dialog]')"), 10, 0.1)
                copy_ui.append(s.async_script(PAGE_COPY))
                wait_until(lambda: "Image copiée" not in p.text(), 30, 0.2)
                copy_back.append(s.async_script(BACKEND_COPY, first))
            rss["end"] = s.web_rss_mib()

        med = statistics.median
        print(f"export of 20 photos: page {med(ui):.0f} ms, back end {med(back):.0f} ms, ratio {med(ui) / med(back):.3f}"
              f"  (rounds page {[round(x) for x in ui]}, back end {[round(x) for x in back]})")
        print(f"Ctrl+E to the first preview, {state.get('shown')} photos on the export screen: {med(opens):.0f} ms;"
              f" to the pane's first frame {med([f for f in frames if f is not None] or [float('nan')]):.0f} ms"
              f"  (rounds {[round(x) for x in opens]} / {[x and round(x) for x in frames]})")
        print(f"copy key to 'Image copiée': page {med(copy_ui):.0f} ms, back end {med(copy_back):.0f} ms, ratio "
              f"{med(copy_ui) / med(copy_back):.3f}  (rounds {[round(x) for x in copy_ui]} / {[round(x) for x in copy_back]})")
        print(f"web process RSS: {rss['start']:.0f} MiB at start, peak {rss['many']:.0f} MiB on the {opts.photos}-photo "
              f"screen, peak {rss['export']:.0f} MiB while exporting, {rss['end']:.0f} MiB at the end")
    finally:
        mock.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
