#!/usr/bin/env python3
"""End-to-end tests of the desktop shell: the real ostrel window under Xvfb,
driven through WebKitWebDriver, called through the page's bridge."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ostrel_e2e import Session, wait_until  # noqa: E402

BINARY = None
ARTIFACTS = None


def ordered(text, lines):
    """The positions of `lines` in `text`, each after the previous one."""
    pos, out = -1, []
    for line in lines:
        pos = text.find(line, pos + 1)
        if pos < 0:
            raise AssertionError(f"missing or out of order: {line!r}")
        out.append(pos)
    return out


class MainSession(unittest.TestCase):
    """One application session shared by the tests of the running window."""

    @classmethod
    def setUpClass(cls):
        cls.s = Session(BINARY).start()
        pictures = os.path.join(cls.s.home, "Pictures")
        os.makedirs(pictures, exist_ok=True)
        os.makedirs(os.path.join(cls.s.home, ".hidden"), exist_ok=True)
        for p in (os.path.join(pictures, "dent.png"), os.path.join(cls.s.home, ".hidden", "secret.png")):
            subprocess.run(["convert", "-size", "8x8", "xc:#ffd100", p], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def test_start_up_lines_splash_then_main_window(self):
        s = self.s
        s.wait_log("[Shell] fenêtre main affichée")
        log = s.log_text()
        ordered(log, [
            "[INFO][ostrel_lib] 🚀 Application started - logging system initialized",
            "[INFO][ostrel_lib] Log directory: \"",
            "[System] CPU: ",
            "[Models] Dossier modèles (resource): \"",
            "[INFO][ostrel_lib] [DeepLink] Args CLI scannés: [",
            "[INFO][ostrel_lib] [DeepLink] Aucune URL ostrel:// dans les args CLI",
            "[INFO][ostrel_lib] Backend prêt, en attente de l'initialisation GPU du frontend...",
        ])
        closed, _ = ordered(log, ["[Shell] fenêtre splashscreen fermée", "[Shell] fenêtre main affichée"])
        # The splash shows once its page has loaded (1.5 s at the latest), and
        # never twice; a page ready before that closes it unseen.
        shown = log.find("[Shell] fenêtre splashscreen affichée")
        self.assertLessEqual(log.count("[Shell] fenêtre splashscreen affichée"), 1)
        if shown >= 0:
            self.assertLess(shown, closed, "the splash shown after it was closed")
        self.assertEqual(s.call("plugin:window|is_visible", {"label": "main"}), {"ok": True})
        self.assertEqual(s.call("plugin:window|is_visible", {"label": "splashscreen"}),
                         {"err": "Fenêtre « splashscreen » introuvable"})
        self.assertEqual(s.ok("plugin:window|get_all_windows"), ["main"])
        # close_splashscreen again: no splash left, the main window stays shown.
        self.assertEqual(s.call("close_splashscreen"), {"ok": None})
        self.assertEqual(s.call("plugin:window|is_visible", {"label": "main"}), {"ok": True})
        shot = s.screenshot(os.path.join(ARTIFACTS, "e2e-main-window.png"))
        mean = subprocess.run(["convert", shot, "-format", "%[fx:mean]", "info:"], capture_output=True, text=True)
        self.assertGreater(float(mean.stdout), 0.01, "the window shows more than a black screen")

    def test_command_errors(self):
        s = self.s
        self.assertEqual(s.call("nope"), {"err": "Command nope not found"})
        self.assertEqual(s.call("Init_gpu"), {"err": "Command Init_gpu not found"})
        self.assertEqual(s.call("log_from_frontend", {}), {
            "err": "invalid args `level` for command `log_from_frontend`: "
                   "command log_from_frontend missing required key level"})
        self.assertEqual(s.call("handle_external_patient_launch", {}), {
            "err": "invalid args `urlString` for command `handle_external_patient_launch`: "
                   "command handle_external_patient_launch missing required key urlString"})
        self.assertEqual(s.call("plugin:fs|write_file", {"path": "/tmp/x"}),
                         {"err": "Opération fs.write_file non autorisée pour la fenêtre « main »"})

    def test_external_patient_link(self):
        s = self.s
        ok = s.ok("handle_external_patient_launch",
                  {"urlString": "ostrel://patient?id=%20A-12_b%20&system=logos&nom=O%27Brien-Durand"
                                "&prenom=Jean+Pierre&naissance=1980-02-29"})
        self.assertEqual(ok, '{"external_id":"A-12_b","external_system":"logos","nom":"O\'Brien-Durand",'
                             '"prenom":"Jean Pierre","date_naissance":"1980-02-29"}')
        self.assertEqual(s.call("handle_external_patient_launch", {"urlString": "https://x/?id=1&nom=A&prenom=B"}),
                         {"err": "Protocole non autorisé"})
        s.wait_log("[INFO][ostrel_lib::external_patients] Handling external patient launch: ostrel://patient?id=")
        self.assertNotIn("Brien", s.log_text())

    def test_content_security_policy_and_app_scheme(self):
        s = self.s
        page = s.async_script("""
            const done = arguments[arguments.length - 1];
            Promise.all(['/', '/config.json', '/assets/main-OLD1234.js'].map(p => fetch(p).then(async r => ({
              status: r.status, type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy'),
              body: await r.text()})))).then(done, e => done(String(e)));""")
        index, config, old = page
        self.assertEqual(index["status"], 200)
        self.assertEqual(index["type"], "text/html")
        nonce = index["csp"].split("style-src 'self' 'unsafe-inline' 'nonce-")[1].split("'")[0]
        self.assertIn(f'nonce="{nonce}"', index["body"])
        self.assertNotIn("__OSTREL_STYLE_NONCE__", index["body"])
        self.assertIn("connect-src 'self' https: wss: ws: preview: http://preview.localhost", index["csp"])
        self.assertIsNone(config["csp"])
        self.assertEqual(json.loads(config["body"]).keys(), {"VITE_BACKEND_URL", "VITE_WEBSOCKET_URL"})
        self.assertIn('<div id="root">', old["body"])
        # The image library is the page's last element, a classic script of the
        # built files that ran (its global is there) before the entry module.
        body = index["body"]
        self.assertTrue(body[:body.index("</body>")].rstrip().endswith('<script src="/js/canvas-plus.js"></script>'), body)
        # It is the library itself: an image made and resized in the page.
        library = s.async_script("""
            const done = arguments[arguments.length - 1];
            fetch('/js/canvas-plus.js').then(async r => {
              const image = new window.CanvasPlus();
              image.create({width: 400, height: 300, background: '#ff0000'});
              image.resize({width: 200, height: 200, mode: 'fit'});
              done({status: r.status, type: r.headers.get('content-type'), global: typeof window.CanvasPlus,
                    size: [image.get('width'), image.get('height')]});
            }).catch(e => done(String(e)));""")
        self.assertEqual(library, {"status": 200, "type": "text/javascript", "global": "function",
                                   "size": [200, 150]})
        # The policy holds in the page: no evaluation of text as code, no
        # connection to plain http.
        refused = s.async_script("""
            const done = arguments[arguments.length - 1];
            const out = {};
            try { new Function('return 1')(); out.eval = 'ran'; } catch (e) { out.eval = e.name; }
            fetch('http://127.0.0.1:9/').then(() => { out.http = 'fetched'; done(out); },
                                              e => { out.http = e.name; done(out); });""")
        self.assertEqual(refused, {"eval": "EvalError", "http": "TypeError"})

    def test_asset_and_preview_schemes(self):
        s = self.s
        inside = os.path.join(s.home, "Pictures", "dent.png")
        hidden = os.path.join(s.home, ".hidden", "secret.png")
        loads = s.async_script("""
            const done = arguments[arguments.length - 1];
            const load = p => new Promise(res => { const i = new Image();
              i.onload = () => res('loaded ' + i.naturalWidth); i.onerror = () => res('refused');
              i.src = window.__OSTREL__.convertFileSrc(p); });
            Promise.all([load(arguments[0]), load(arguments[1])]).then(done);""", inside, hidden)
        self.assertEqual(loads, ["loaded 8", "refused"])
        s.wait_log("[Asset] accès refusé hors du périmètre: " + hidden)
        preview = s.async_script("""
            const done = arguments[arguments.length - 1];
            fetch('preview://localhost/frame?pane=a&sx=0&sy=0&sw=1&sh=1&ow=1&oh=1').then(async r => done({
              status: r.status,
              cache: r.headers.get('cache-control'), body: await r.text()}), e => done(String(e)));""")
        # The preview engine answers the scheme; a pane nobody opened is unknown.
        self.assertEqual(preview, {"status": 404, "cache": "no-store", "body": "panneau inconnu a"})

    def test_store_round_trip_with_change_events(self):
        s = self.s
        r = s.async_script("""
            const done = arguments[arguments.length - 1];
            const o = window.__OSTREL__;
            (async () => {
              const store = await o.store.load('e2e-settings.json', {autoSave: false});
              const seen = [];
              await store.onKeyChange('location_folder', v => seen.push(v === undefined ? '<absent>' : v));
              await store.set('location_folder', '/data/exports');
              const got = await store.get('location_folder');
              await store.save();
              await store.delete('location_folder');
              const after = await store.get('location_folder');
              await store.set('naming_template', '{patient}');
              await store.save();
              await new Promise(r => setTimeout(r, 200));
              return {got, after, seen, keys: await store.keys(), length: await store.length()};
            })().then(done, e => done({error: String(e)}));""")
        self.assertEqual(r, {"got": "/data/exports", "after": None, "seen": ["/data/exports", "<absent>"],
                             "keys": ["naming_template"], "length": 1})
        changes = [e["payload"] for e in s.events("store://change")]
        self.assertIn({"resourceId": changes[0]["resourceId"], "key": "location_folder", "exists": True,
                       "value": "/data/exports"}, changes)
        path = os.path.join(s.home, ".local", "share", "io.ostrel.desktop", "e2e-settings.json")
        with open(path, encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"naming_template": "{patient}"})

    def test_log_lines_reach_only_a_listening_page(self):
        # A line written while the page listens reaches it as "log://log";
        # once it stops listening (and before it listens) none is sent: the
        # page's event record holds none of those lines.
        s = self.s
        r = s.async_script("""
            const done = arguments[arguments.length - 1];
            const o = window.__OSTREL__;
            const recorded = () => o.automation.events.filter(e => e.event === 'log://log')
                                                      .map(e => e.payload.message);
            const line = (m) => o.invoke('log_from_frontend', {level: 'info', message: m});
            const until = async (f) => { for (let i = 0; i < 100 && !f(); i++) await new Promise(r => setTimeout(r, 50)); };
            (async () => {
              await line('e2e-log-before');
              const heard = [];
              const un1 = await o.event.listen('log://log', e => heard.push(e.payload));
              const un2 = await o.event.listen('log://log', () => {});
              await line('e2e-log-while');
              await until(() => heard.some(p => p.message.includes('e2e-log-while')));
              un1();
              await line('e2e-log-one-left');
              await until(() => recorded().some(m => m.includes('e2e-log-one-left')));
              un2();
              await new Promise(r => setTimeout(r, 300));
              await line('e2e-log-after');
              await new Promise(r => setTimeout(r, 500));
              const got = heard.find(p => p.message.includes('e2e-log-while'));
              return {got: got && {level: got.level, tagged: got.message.includes('[JS]')},
                      record: ['before', 'while', 'one-left', 'after'].map(
                        w => recorded().some(m => m.includes('e2e-log-' + w + ' ') || m.endsWith('e2e-log-' + w)))};
            })().then(done, e => done({error: String(e)}));""")
        self.assertEqual(r, {"got": {"level": 3, "tagged": True}, "record": [False, True, True, False]})
        # Every line is in the file all the same.
        text = s.ok("plugin:fs|read_text_file", {"path": os.path.join(
            s.ok("plugin:path|resolve_directory", {"directory": "appLog"}), "app.log")})
        for w in ("before", "while", "one-left", "after"):
            self.assertIn("e2e-log-" + w, text)

    def test_facilities(self):
        s = self.s
        log_dir = s.ok("plugin:path|resolve_directory", {"directory": "appLog"})
        self.assertTrue(log_dir.endswith("/io.ostrel.desktop/logs"))
        text = s.ok("plugin:fs|read_text_file", {"path": os.path.join(log_dir, "app.log")})
        self.assertIn("Application started", text)
        names = [e["name"] for e in s.ok("plugin:fs|read_dir", {"path": log_dir})]
        self.assertIn("app.log", names)
        self.assertTrue(s.call("plugin:fs|read_file", {"path": os.path.join(s.home, ".hidden", "secret.png")})["err"]
                        .startswith("Accès refusé au chemin "))
        s.ok("plugin:automation|push_dialog_answer", {"answer": "/home/patient/photo.jpg"})
        self.assertEqual(s.async_script("""
            const done = arguments[arguments.length - 1];
            window.__OSTREL__.dialog.open({filters: [{name: 'Images', extensions: ['jpg']}]}).then(done, e => done('x' + e));
            """), "/home/patient/photo.jpg")
        s.ok("plugin:automation|push_dialog_answer", {"answer": "Supprimer"})
        self.assertIs(s.async_script("""
            const done = arguments[arguments.length - 1];
            window.__OSTREL__.dialog.ask('Supprimer ?', {okLabel: 'Supprimer', cancelLabel: 'Annuler'}).then(done);"""),
            True)
        self.assertEqual(s.script("return window.__OSTREL__.os.platform()"), "linux")
        self.assertEqual(s.ok("plugin:app|version"), "0.15.1")
        self.assertTrue(s.call("plugin:http|fetch", {"clientConfig": {"url": "file:///etc/passwd"}})["err"]
                        .startswith("URL hors du périmètre autorisé"))

    def test_second_launch_hands_over_its_arguments(self):
        s = self.s
        package = os.path.join(s.home, "cas.ostrel")
        with open(package, "wb") as f:
            f.write(b"PK\x05\x06" + b"\0" * 18)
        before_links = len(s.events("deep-link://new-url"))
        link1 = "ostrel://patient?id=P1&system=logos&nom=Martin"
        link2 = "ostrel://photo?id=ph-2"
        r = s.launch_second(link1, package, link2)
        self.assertEqual(r.returncode, 0, r.stderr)
        links = s.wait_events("deep-link://new-url", before_links + 2)
        envois = s.wait_events("envoi:fichier-ouvert", 1)
        time.sleep(1.0)  # nothing more arrives
        self.assertEqual([e["payload"] for e in s.events("envoi:fichier-ouvert")], [package])
        new = [e["payload"] for e in s.events("deep-link://new-url")][before_links:]
        self.assertEqual(new, [[link1], [link2]])
        self.assertEqual(len(envois), 1)
        self.assertIn("Single instance: envoi reçu ouvert", s.log_text())
        self.assertIn("Single instance: deeplink URL found: ostrel://patient?id=P1&system=logos "
                      "(1 paramètre(s) masqué(s))", s.log_text())
        self.assertEqual(s.ok("get_startup_deeplink"), link2)
        self.assertIsNone(s.ok("get_startup_deeplink"))
        # The same link twice within half a second is delivered once.
        before = len(s.events("deep-link://new-url"))
        link3 = "ostrel://patient?id=P3&system=manual"
        self.assertEqual(s.launch_second(link3, link3).returncode, 0)
        s.wait_log("[DeepLink] URL dupliquée ignorée: ostrel://patient?id=P3&system=manual")
        time.sleep(1.0)
        self.assertEqual([e["payload"] for e in s.events("deep-link://new-url")][before:], [[link3]])
        self.assertIn(links[0]["event"], "deep-link://new-url")


class StartUpLink(unittest.TestCase):
    def test_link_given_at_start_is_kept_for_the_page(self):
        link = "ostrel://patient?id=42&system=julie&nom=Dupont&prenom=Zoé"
        with Session(BINARY, args=[link]) as s:
            s.wait_log("[DeepLink] URL trouvée dans les args CLI: ")
            self.assertIn("[INFO][ostrel_lib] [DeepLink] URL trouvée dans les args CLI: "
                          "ostrel://patient?id=42&system=julie (2 paramètre(s) masqué(s))", s.log_text())
            self.assertNotIn("Dupont", s.log_text())
            # The link is handed out once: to this call, or to the page when it asked first.
            if s.ok("get_startup_deeplink") is None:
                s.wait_log("[JS] 🚀 URL deeplink de démarrage récupérée: ostrel://patient?id=42&system=julie")
            self.assertIsNone(s.ok("get_startup_deeplink"))
            self.assertEqual(s.ok("plugin:deep-link|get_current"), None)


# The page holds back its fetch of parked answers (/__answer/<token>) and
# notes their tokens, so that an answer stays parked while the page goes.
HOLD_PARKED = """
window.__heldTokens = [];
const f = window.fetch;
window.fetch = (url, ...rest) => {
  const m = String(url).match(/^\\/__answer\\/(.+)$/);
  if (m) { window.__heldTokens.push(m[1]); return new Promise(() => {}); }
  return f(url, ...rest);
};
window.__OSTREL__.invoke('plugin:fs|read_text_file', {path: arguments[0]}).catch(() => {});
"""


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024


class ParkedAnswerOfAReloadedPage(unittest.TestCase):
    """An answer too large for a reply (above 32 MB) is parked until its page
    fetches it; when that page goes first (reloaded here), the answer goes
    with it at once: the new page cannot fetch it, and the program gives its
    memory back instead of holding it until the next answer is parked."""

    def test_a_reloaded_page_takes_its_parked_answer_with_it(self):
        with Session(BINARY) as s:
            path = os.path.join(s.home, "grand.txt")
            line = "photo-00000000 Séance de contrôle, vue occlusale\n"
            with open(path, "w") as f:
                for _ in range(120 * 1024 * 1024 // len(line.encode())):
                    f.write(line)
            pid = s.app_pid()
            before = rss_mib(pid)
            s.script(HOLD_PARKED, path)
            token = wait_until(lambda: (s.script("return window.__heldTokens") or [None])[0], 120, 0.1,
                               what="the answer parked")
            held = wait_until(lambda: rss_mib(pid) if rss_mib(pid) > before + 100 else None, 30, 0.2,
                              what="the parked answer in memory")

            s.script("location.reload()")
            wait_until(lambda: s.script("return !!(window.__OSTREL__ && window.__OSTREL__.automation) &&"
                                        " document.readyState === 'complete'"), 30, 0.2, what="the page back")
            status = s.async_script("const done = arguments[arguments.length - 1];"
                                    "fetch('/__answer/' + arguments[0]).then(r => done(r.status), e => done(String(e)))",
                                    token)
            self.assertEqual(status, 404, "the answer of the page that went is still parked")
            after = wait_until(lambda: rss_mib(pid) if rss_mib(pid) < held - 100 else None, 30, 0.2,
                               what="the memory given back")
            self.assertLess(after, held - 100)
            s.wait_log("[Shell] réponse mise de côté abandonnée : la page de « main » est partie (")


def main():
    global BINARY, ARTIFACTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts", default=tempfile.gettempdir())
    opts, rest = parser.parse_known_args()
    BINARY = os.path.abspath(opts.binary)
    ARTIFACTS = opts.artifacts
    os.makedirs(ARTIFACTS, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
