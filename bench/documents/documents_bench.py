#!/usr/bin/env python3
"""The board editor's save against the back end's own calls, timed in the page.

  - a 2 × 2 board of four 24 MP photos (6000 × 4000 JPEG): the click on
    "Enregistrer la planche" to its confirmation ("Planche enregistrée dans
    « Planches patient »"), against the same board (the editor's defaults:
    black, no border, no text, quality 92, the output size the page shows)
    given to `composite_board_export` to its `export_status`, then
    `ingest_import_files` of the file into the same session, called from the
    page one after the other;
  - the page's size while the board is open: WebKit gives the page no heap
    figure, so the web process's RSS is sampled before opening the board,
    after the four previews and after the saves (the peak is kept).
  - "Envoyer" of the lab e-mail wizard with 10 photos (3000 × 2000 JPEG) to
    its success line ("Email envoyé avec succès !"), against
    `prepare_email_photos` then `smtp_send_email` of the same message called
    from the page; and that SMTP transfer against curl sending the very
    message the server received (its .eml) to the same aiosmtpd server
    (STARTTLS, AUTH, certificate of a test CA).
Each figure is the median of a few rounds, the page and the back end taking
turns; the e-mail rounds follow one untimed send by the back end's own calls,
so that neither side pays the process's first render and SMTP session.

    bench/documents/documents_bench.py --binary build/ostrel [--rounds 3] [--megapixels 24] [--mail-rounds 3]
"""
import argparse
import email
import email.policy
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
import test_documents as td  # noqa: E402
import test_session_editor as se  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import load_guard  # noqa: E402

COLOURS = ("#c03030-#f0c0a0", "#3050c0-#a0c0f0", "#30a050-#c0f0a0", "#a0a030-#f0f0c0")

PAGE_SAVE = """
const done = arguments[arguments.length - 1];
const ok = 'Planche enregistrée dans « Planches patient »';
const view = document.querySelector('[data-testid=board-view]');
const button = [...view.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Enregistrer la planche');
const t0 = performance.now();
let cleared = false;
const o = new MutationObserver(() => {
  const banner = view.querySelector('.board-banner');
  const text = banner ? banner.textContent : '';
  if (!text.includes(ok)) { cleared = true; if (banner && banner.classList.contains('error')) { o.disconnect(); done(text); } return; }
  if (cleared) { o.disconnect(); done(performance.now() - t0); }
});
o.observe(view, {subtree: true, childList: true, characterData: true});
button.click();
"""

BACKEND_SAVE = """
const [input, ingest, name, done] = arguments;
const b = window.__OSTREL__;
const call = (c, a) => b.invoke(c, a);
let t0 = 0; let off = null; let id = null; const early = new Map();
const finish = async (p) => {
  off && off();
  if (p.status !== 'completed') { done(-1); return; }
  await call('ingest_import_files', {...ingest, paths: [p.outputPath]});
  done([performance.now() - t0, p.outputPath]);
};
b.event.listen('export_status', (e) => {
  const p = e.payload || {};
  if (p.status !== 'completed' && p.status !== 'failed') return;
  if (id === null) early.set(p.queueItemId, p); else if (p.queueItemId === id) finish(p);
}).then(async (u) => {
  off = u; t0 = performance.now();
  try {
    id = await call('composite_board_export', {input: {...input, filename: name}});
    if (early.has(id)) finish(early.get(id));
  } catch (e) { done(-1); }
});
"""


def make_photos(folder, megapixels):
    os.makedirs(folder, exist_ok=True)
    w = int(round((megapixels * 1e6 * 1.5) ** 0.5))
    h = int(round(w / 1.5))
    out = []
    for i, colour in enumerate(COLOURS):
        p = os.path.join(folder, f"P{i}.jpg")
        subprocess.run(["convert", "-size", f"{w}x{h}", f"gradient:{colour}", "-quality", "92", p], check=True)
        out.append(p)
    return out, (w, h)


def click_button(s, text, scope="body"):
    wait_until(lambda: s.script("return [...document.querySelectorAll(arguments[0] + ' button')]"
                                ".some(b => b.textContent.trim().startsWith(arguments[1]) && !b.disabled)",
                                scope, text), 60, 0.1, what=f"the button {text!r}")
    s.script("[...document.querySelectorAll(arguments[0] + ' button')]"
             ".find(b => b.textContent.trim().startsWith(arguments[1]) && !b.disabled).click()", scope, text)


def band_add(s, photo):
    s.script("const el = document.querySelector(`.lib-tile .fs-item[data-photo-id='${arguments[0]}']`);"
             "el.scrollIntoView({block: 'center'}); const r = el.getBoundingClientRect();"
             "el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,"
             " clientX: r.left + 20, clientY: r.top + 20}))", photo)
    fd.click_text(s, "[role=menuitem]", "Ajouter à la composition")
    wait_until(lambda: s.script("return !!document.querySelector(`.case-band-item[data-photo-id='${arguments[0]}']`)",
                                photo), 10, 0.1, what="the photo in the band")


PAGE_SEND = """
const done = arguments[arguments.length - 1];
const panel = document.querySelector('[data-testid=lab-panel]');
const button = [...panel.querySelectorAll('.lab-foot button')].find((b) => b.textContent.trim().startsWith('Envoyer'));
const t0 = performance.now();
const o = new MutationObserver(() => {
  if (panel.innerText.includes('Email envoyé avec succès !')) { o.disconnect(); done(performance.now() - t0); }
});
o.observe(panel, {subtree: true, childList: true, characterData: true});
button.click();
"""

BACKEND_SEND = """
const [ids, input, done] = arguments;
const b = window.__OSTREL__;
const t0 = performance.now();
(async () => {
  const prepared = await b.invoke('prepare_email_photos', {photoIds: ids});
  const t1 = performance.now();
  await b.invoke('smtp_send_email', {input: {...input, attachments: prepared.map((p) => ({filePath: p.filePath, filename: p.filename, contentType: 'image/jpeg'}))}});
  done([performance.now() - t0, performance.now() - t1]);
})().catch((e) => done(String(e)));
"""


def bench_mail(opts, mock, med):
    home = tempfile.mkdtemp(prefix="ostrel-documents-mail-bench-")
    smtp = None
    try:
        fe.write_central_override(home, mock.url)
        store, cert, key = td.make_pki(home)
        spool = os.path.join(home, "spool")
        os.makedirs(spool)
        smtp, port = td.start_smtp(cert, key, spool)
        catalog = os.path.join(home, "Cabinet", "Catalogue")
        folder = os.path.join(home, "Appareil")
        os.makedirs(folder)
        files = []
        for i in range(10):
            path = os.path.join(folder, f"L{i:02d}.jpg")
            subprocess.run(["convert", "-size", "3000x2000", f"plasma:#{(i * 41) % 256:02x}8040-#40{(i * 67) % 256:02x}c0",
                            "-quality", "90", path], check=True)
            files.append(path)
        state = {}

        def fill(s):
            patient = s.ok("patient_create", {"params": {"nom": "Banc", "prenom": "Labo"}})
            sid = s.ok("session_create", {"params": {"patientId": patient, "title": "Teintes", "specialtyId": "ortho"}})
            got = s.ok("ingest_import_files", {"paths": files, "patientId": patient, "sessionId": sid})
            state["ids"] = [x["id"] for x in got]
            state["patient"] = patient
            s.ok("smtp_config_create", {"input": {"name": "Cabinet", "preset": "custom", "host": "127.0.0.1", "port": port,
                                                  "username": td.SMTP_USER, "password": td.SMTP_PASSWORD,
                                                  "useStarttls": True, "useTls": False, "fromName": "Cabinet",
                                                  "fromEmail": td.SMTP_USER, "isDefault": True}})
            s.ok("lab_contact_create", {"input": {"name": "Labo Banc", "email": "labo@banc.test", "labName": None,
                                                  "phone": None, "address": None, "specialty": "general", "notes": None,
                                                  "isFavorite": False}})
            s.ok("template_create", {"input": {"name": "Teinte", "category": "lab", "subcategory": "Banc",
                                               "subjectTemplate": "Teinte - {{patient_name}}",
                                               "bodyTemplate": "<p>Bonjour, voici les photos de {{patient_name}}.</p>",
                                               "variablesSchema": None}})

        ui, back, transfer, curl, warmup = [], [], [], [], []
        with Session(fe.BINARY, home=home, env={"SSL_CERT_FILE": store, "TMPDIR": home}) as s:
            p = fe.Page(s)
            ed = se.Screen(s)
            se.sign_in_and_fill(s, p, catalog, fill)
            fe.FirstRunAndDeepLink.click_css(s, f".patient-row[data-patient-id='{state['patient']}']")
            p.wait_text("Teintes")
            se.open_session(s, p, "Teintes")
            wait_until(lambda: len(ed.strip()) == 10, 60, 0.2, what="the strip")
            ed.key("a", ctrl=True)
            wait_until(lambda: "Partager (10)" in (s.script("return document.querySelector('.se-share')?.textContent") or ""),
                       20, 0.1, what="ten photos to share")
            # Both sides warm: the process's first render and first SMTP session (the photos read from
            # disk, the render and encoder set up, the CA store loaded) are paid once, untimed, by the
            # back end's own calls; the page then does the same work as the back end in every round.
            got = s.async_script(BACKEND_SEND, state["ids"], {
                "configId": s.ok("smtp_config_list")[0]["id"], "to": ["labo@banc.test"], "cc": [],
                "subject": "Préchauffage", "bodyHtml": "<p>Préchauffage</p>", "bodyText": "Préchauffage"})
            if isinstance(got, str):
                raise SystemExit("the warm-up send failed: " + got)
            warmup.append(got[0])
            for r in range(opts.mail_rounds):
                # The share menu also opens on hover: a click may close it again.
                for _ in range(4):
                    s.script("document.querySelector('.se-share').click()")
                    try:
                        wait_until(lambda: s.script("return [...document.querySelectorAll('[role=menuitem]')]"
                                                    ".some(e => e.textContent.includes('Envoyer au laboratoire'))"), 3, 0.1)
                        break
                    except TimeoutError:
                        continue
                else:
                    fe.shot(s, "mail-share-menu", "documents-bench")
                    raise SystemExit("no lab entry in the share menu: " + p.text()[:600])
                fd.click_text(s, "[role=menuitem]", "Envoyer au laboratoire")
                wait_until(lambda: s.script("return !!document.querySelector('[data-testid=lab-panel]')"), 10, 0.1)
                fd.click_text(s, ".lab-card", "Labo Banc")
                click_button(s, "Suivant", "[data-testid=lab-panel]")
                fd.click_text(s, ".lab-card", "Teinte")
                click_button(s, "Suivant", "[data-testid=lab-panel]")
                wait_until(lambda: (s.script("return document.querySelector('[aria-label=Sujet]')?.value") or "")
                           .startswith("Teinte - "), 20, 0.1, what="the subject filled")
                # The page and the back end take turns at going first (the renders of the photos are cached).
                def backend():
                    with open(sent, "rb") as f:
                        msg = email.message_from_binary_file(f, policy=email.policy.default)
                    text = msg.get_body(("plain",))
                    got = s.async_script(BACKEND_SEND, state["ids"], {
                        "configId": s.ok("smtp_config_list")[0]["id"], "to": ["labo@banc.test"], "cc": [],
                        "subject": str(msg["Subject"]), "bodyHtml": msg.get_body(("html",)).get_content(),
                        "bodyText": text.get_content() if text else ""})
                    if isinstance(got, str):
                        raise SystemExit("the back end's send failed: " + got)
                    back.append(got[0])
                    transfer.append(got[1])
                if r % 2:
                    backend()
                ui.append(s.async_script(PAGE_SEND))
                page_eml = os.path.join(spool, f"{1 + 3 * r + (2 if r % 2 else 1)}.eml")
                wait_until(lambda: os.path.exists(page_eml), 20, 0.1, what="the page's message on the server")
                sent = page_eml
                if not r % 2:
                    backend()
                # curl sends the very message the server received, on the same terms.
                t0 = time.perf_counter()
                subprocess.run(["curl", "-sS", "--url", f"smtp://127.0.0.1:{port}", "--ssl-reqd", "--cacert",
                                os.path.join(home, "ca.pem"), "--user", f"{td.SMTP_USER}:{td.SMTP_PASSWORD}",
                                "--mail-from", td.SMTP_USER, "--mail-rcpt", "labo@banc.test", "--upload-file", sent],
                               check=True)
                curl.append((time.perf_counter() - t0) * 1000)
                size = os.path.getsize(sent)
                click_button(s, "Fermer", "[data-testid=lab-panel]")
                wait_until(lambda: not s.script("return !!document.querySelector('[data-testid=lab-panel]')"), 10, 0.1)
        print(f"lab e-mail of 10 photos, 'Envoyer' to 'Email envoyé avec succès !': page {med(ui):.0f} ms,"
              f" prepare_email_photos + smtp_send_email {med(back):.0f} ms, ratio {med(ui) / med(back):.3f}"
              f"  (rounds page {[round(x) for x in ui]}, back end {[round(x) for x in back]};"
              f" untimed cold warm-up of the back end {round(warmup[0])} ms)")
        print(f"SMTP transfer of the {size / 1e6:.1f} MB message: smtp_send_email {med(transfer):.0f} ms, curl"
              f" {med(curl):.0f} ms, throughput ratio {med(curl) / med(transfer):.3f}"
              f"  (rounds {[round(x) for x in transfer]} / {[round(x) for x in curl]})")
    finally:
        if smtp:
            smtp.stdin.close()
            smtp.wait(timeout=10)
        shutil.rmtree(home, ignore_errors=True)


def bench_board(opts, mock, med):
    home = tempfile.mkdtemp(prefix="ostrel-documents-bench-")
    try:
        fe.write_central_override(home, mock.url)
        catalog = os.path.join(home, "Cabinet", "Catalogue")
        files, size = make_photos(os.path.join(home, "Appareil"), opts.megapixels)
        state = {}

        def fill(s):
            patient = s.ok("patient_create", {"params": {"nom": "Banc", "prenom": "Planche"}})
            sid = s.ok("session_create", {"params": {"patientId": patient, "title": "Avant après", "specialtyId": "ortho"}})
            got = s.ok("ingest_import_files", {"paths": files, "patientId": patient, "sessionId": sid})
            by_name = {x["filename"]: x["id"] for x in got}
            state["ids"] = [by_name[os.path.basename(f)] for f in files]
            state["patient"] = patient

        with Session(fe.BINARY, home=home) as s:
            p = fe.Page(s)
            fd.sign_in_new_catalog(p, catalog, lambda: fill(s))
            p.click_button("Ouvrir la bibliothèque")
            wait_until(lambda: s.script("return document.querySelectorAll('.lib-tile .fs-item[data-photo-id]').length") >= 4,
                       60, 0.2, what="the library's tiles")
            for pid in state["ids"]:
                band_add(s, pid)
            rss = {"before": s.web_rss_mib()}
            click_button(s, "Planche", "[data-testid=case-band]")
            wait_until(lambda: s.script("return !!document.querySelector('[data-testid=board-view]')"), 20, 0.1)
            s.script("const f = document.querySelector('.board-fold[data-group=grid]');"
                     "if (f && !f.querySelector('.board-fold-panel')) f.querySelector('button').click();")
            wait_until(lambda: s.script("return !!document.querySelector('button[aria-label=\"Plus de lignes\"]')"), 10, 0.1)
            s.script("document.querySelector('button[aria-label=\"Plus de lignes\"]').click()")
            wait_until(lambda: s.script("return document.querySelectorAll('.board-cell').length") == 4, 10, 0.1,
                       what="a 2 x 2 grid")
            click_button(s, "Placer automatiquement", "[data-testid=board-view]")
            wait_until(lambda: s.script("return [...document.querySelectorAll('.board-cell img')]"
                                        ".filter(i => i.style.opacity === '1' && i.complete).length") == 4, 300, 0.5,
                       what="the four developed previews")
            rss["previews"] = s.web_rss_mib()
            w, h = s.script("return document.querySelector('[data-testid=board-canvas]').style.aspectRatio"
                            ".split('/').map(v => parseInt(v))")
            cells = s.script("return [...document.querySelectorAll('.board-cell')].map(c => c.dataset.photoId)")
            board = {"outputWidth": w, "outputHeight": h, "rows": 2, "cols": 2, "background": "#000000",
                     "headerBackground": None, "footerBackground": None,
                     "bandLine": {"enabled": False, "color": "#ffffff"}, "separator": {"widthPx": 0, "color": "#ffffff"},
                     "slots": [{"index": i, "photoId": pid, "fit": "contain", "offsetX": 0, "offsetY": 0, "zoom": 1,
                                "anonymize": False, "eyeRegions": [], "manualRegions": []} for i, pid in enumerate(cells)],
                     "texts": [], "anonymizeStrength": 0.9, "reserveTop": 0, "reserveBottom": 0,
                     "topBandColor": "#000000", "bottomBandColor": "#000000", "bandLinePx": 0, "bandLineColor": None,
                     "captionBand": 0, "captionSlots": [], "captionBackground": None}
            folder = s.ok("planche_temp_dir")
            render = {"board": board, "recipeId": "", "quality": 92, "outputFolder": folder, "watermark": None}
            ui, back = [], []
            s.script("const f = document.querySelector('.board-fold[data-group=look]');"
                     "if (f && !f.querySelector('.board-fold-panel')) f.querySelector('button').click();")
            for r in range(opts.rounds):
                # Each board differs by its background: the catalog keeps one copy of identical files.
                td.set_input(s, "[aria-label='Couleur du fond']", f"#0000{40 * (r + 1):02x}")
                wait_until(lambda: s.script("return document.querySelector('.board-cell').style.background")
                           == f"rgb(0, 0, {40 * (r + 1)})", 10, 0.05, what="the new background")
                t = s.async_script(PAGE_SAVE)
                if isinstance(t, str):
                    raise SystemExit("the page's save failed: " + t)
                ui.append(t)
                rss["peak"] = max(rss.get("peak", 0), s.web_rss_mib())
                session = next(x["id"] for x in s.ok("session_list_by_patient", {"patientId": state["patient"]})
                               if x.get("title") == "Planches patient")
                ingest = {"patientId": state["patient"], "sessionId": session, "recursive": False,
                          "acquisitionMethod": "export"}
                green = f"#00{40 * (r + 1):02x}00"
                back_board = dict(board, background=green, topBandColor=green, bottomBandColor=green)
                got = s.async_script(BACKEND_SAVE, dict(render, board=back_board), ingest, f"Banc-planche-{r}")
                if got == -1:
                    raise SystemExit("the back end's save failed")
                back.append(got[0])
                s.ok("planche_temp_discard", {"path": got[1]})
            rss["end"] = s.web_rss_mib()

        print(f"2 x 2 board of {size[0]} x {size[1]} photos, 'Enregistrer la planche' to its confirmation:"
              f" page {med(ui):.0f} ms, back end {med(back):.0f} ms, ratio {med(ui) / med(back):.3f}"
              f"  (rounds page {[round(x) for x in ui]}, back end {[round(x) for x in back]})")
        print(f"web process RSS: {rss['before']:.0f} MiB before the board, {rss['previews']:.0f} MiB with its four"
              f" previews, peak {rss['peak']:.0f} MiB while saving, {rss['end']:.0f} MiB at the end")
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--megapixels", type=float, default=24)
    ap.add_argument("--mail-rounds", type=int, default=3)
    ap.add_argument("--only", choices=("board", "mail"), default=None)
    opts = ap.parse_args()
    watch = load_guard.watch_run()
    fe.BINARY = os.path.abspath(opts.binary)
    mock = fd.mock_without_terms()
    try:
        if opts.only != "mail":
            bench_board(opts, mock, statistics.median)
        if opts.only != "board":
            bench_mail(opts, mock, statistics.median)
    finally:
        mock.stop()


if __name__ == "__main__":
    main()
