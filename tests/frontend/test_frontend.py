#!/usr/bin/env python3
"""The front end in the real window, against a loopback stand-in of the
central service: start, sign-in, legal terms, catalog wizard, main layout,
a deep link given at start, and a page error reaching app.log. Screenshots
of each step are written to the artifacts folder."""
import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "central_mock"))
from ostrel_e2e import Session, wait_until  # noqa: E402
from central_mock import CentralMock  # noqa: E402

BINARY = None
ARTIFACTS = None
EMAIL = "zoe.martin@cabinet.test"
PASSWORD = "sourire42"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class Page:
    """WebDriver element helpers over a harness session."""

    def __init__(self, s):
        self.s = s

    def _find(self, using, value):
        sid = self.s.session_id
        try:
            found = self.s._request("POST", f"/session/{sid}/element", {"using": using, "value": value}, timeout=10)
        except RuntimeError:
            return None
        return found.get(ELEMENT) if found else None

    def wait(self, using, value, timeout=30):
        return wait_until(lambda: self._find(using, value), timeout, 0.2, what=f"element {value}")

    def button(self, text, timeout=30):
        return self.wait("xpath", f"//button[normalize-space()=\"{text}\"]", timeout)

    def click(self, element):
        self.s._request("POST", f"/session/{self.s.session_id}/element/{element}/click", {})

    def click_button(self, text, timeout=30):
        wait_until(lambda: self.s.script(
            "const b=[...document.querySelectorAll('button')].find(b=>b.textContent.trim()===arguments[0]);"
            "return !!b && !b.disabled", text), timeout, 0.2, what=f"button {text} enabled")
        self.click(self.button(text))

    def type(self, css, text):
        el = self.wait("css selector", css)
        self.s._request("POST", f"/session/{self.s.session_id}/element/{el}/clear", {})
        self.s._request("POST", f"/session/{self.s.session_id}/element/{el}/value", {"text": text})

    def text(self):
        try:
            return self.s.script("return document.body ? document.body.innerText : ''") or ""
        except RuntimeError:  # the page is reloading
            return ""

    def wait_text(self, text, timeout=30):
        try:
            return wait_until(lambda: text in (self.text() or ""), timeout, 0.2, what=f"text {text!r}")
        except TimeoutError:
            raise AssertionError(f"{text!r} never shown; the page reads:\n{self.text()}") from None

    def watch_text(self, text):
        """Starts noting, in the page, whether `text` ever shows: a toast
        that stays 2.5 s can come and go between two polls on a loaded
        machine. Call before the action, then wait_seen."""
        self.s.script("""
            const t = arguments[0];
            window.__seenTexts = window.__seenTexts || {};
            window.__seenTexts[t] = document.body.innerText.includes(t);
            const o = new MutationObserver(() => {
              if (document.body.innerText.includes(t)) { window.__seenTexts[t] = true; o.disconnect(); }
            });
            o.observe(document.body, {childList: true, subtree: true, characterData: true});""", text)

    def wait_seen(self, text, timeout=30):
        """Waits until `text` has shown since watch_text (even if gone again)."""
        try:
            return wait_until(lambda: self.s.script("return !!(window.__seenTexts || {})[arguments[0]]", text)
                              or text in (self.text() or ""), timeout, 0.2, what=f"text {text!r}")
        except TimeoutError:
            raise AssertionError(f"{text!r} never shown; the page reads:\n{self.text()}") from None


def write_central_override(home, url):
    folder = os.path.join(home, ".config", "io.ostrel.desktop")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "central-service.json"), "w", encoding="utf-8") as f:
        json.dump({"VITE_BACKEND_URL": url, "VITE_WEBSOCKET_URL": url.replace("http", "ws")}, f)


def descendants(root):
    """Pids below `root`, with their command names, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        parents[int(entry)] = (ppid, name)
    out, frontier = [], {root}
    while frontier:
        children = {pid for pid, (ppid, _) in parents.items() if ppid in frontier}
        out += [(pid, parents[pid][1]) for pid in children]
        frontier = children
    return out


def kill_web_processes(driver_pid):
    killed = []
    for pid, name in descendants(driver_pid):
        if name.startswith("WebKitWebProces"):
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)
    return killed


def shot(s, name, prefix="frontend"):
    # Let the web view commit and the X server receive the frame first.
    try:
        s.async_script("const done = arguments[arguments.length - 1];"
                       "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
    except RuntimeError:
        pass
    time.sleep(0.7)
    return s.screenshot(os.path.join(ARTIFACTS, f"{prefix}-{name}.png"))


class FirstRunAndDeepLink(unittest.TestCase):
    """One workstation: the first run through the wizard, then a restart
    opened by a practice-software link."""

    @classmethod
    def setUpClass(cls):
        cls.mock = CentralMock().start()
        cls.home = tempfile.mkdtemp(prefix="ostrel-fe-home-")
        write_central_override(cls.home, cls.mock.url)
        cls.catalog = os.path.join(cls.home, "Cabinet", "Catalogue Zoé")

    @classmethod
    def tearDownClass(cls):
        cls.mock.stop()
        if not os.environ.get("OSTREL_E2E_KEEP_HOME"):
            shutil.rmtree(cls.home, ignore_errors=True)

    def test_first_run_then_link_at_start(self):
        # ---- first run: splash, sign-in, legal terms, wizard, layout ----
        with Session(BINARY, home=self.home) as s:
            p = Page(s)
            s.screenshot(os.path.join(ARTIFACTS, "frontend-01-start.png"))  # the splash, while the GPU starts
            p.wait_text("Connexion Praticien")
            splash = s.async_script("const done = arguments[arguments.length - 1];"
                                    "fetch('/splashscreen.html').then(r => r.text()).then(done, e => done(String(e)));")
            self.assertIn('<div class="version">v0.15.1</div>', splash)
            self.assertIn('src="data:image/png;base64,', splash)
            self.assertIn("Démarrage…", splash)
            self.assertNotIn("<script", splash)
            s.wait_log("[INFO][ostrel_lib] [JS] Successfully loaded config")
            # The page shows before it asks for the splash to close.
            s.wait_log("[Shell] fenêtre splashscreen fermée")
            self.assertTrue(s.script("return !!document.querySelector('#login-email')"))
            shot(s, "02-login")
            # A wrong password first: the service's 401 gives the form's text.
            p.type("#login-email", EMAIL)
            p.type("#login-password", "mauvais")
            p.click_button("Se connecter")
            p.wait_text("Identifiant ou mot de passe invalide.")
            p.type("#login-password", PASSWORD)
            p.click_button("Se connecter")
            p.wait_text("Voulez-vous sauvegarder ces identifiants ?")
            p.click_button("Oui, sauvegarder")
            # Legal terms: the box is enabled only once scrolled to the bottom.
            p.wait_text("Conditions d'utilisation")
            p.wait_text("Article 60.")
            self.assertFalse(s.script("return window.__pwned === 1"), "the document's script never runs")
            self.assertTrue(s.script("return document.querySelector('.legal input[type=checkbox]').disabled"))
            shot(s, "03-legal")
            s.script("const b=document.querySelector('[data-testid=legal-body]'); b.scrollTop=b.scrollHeight;")
            wait_until(lambda: not s.script("return document.querySelector('.legal input[type=checkbox]').disabled"),
                       10, what="the acceptance box enabled")
            self.click_css(s, ".legal input[type=checkbox]")
            p.click_button("Accepter et continuer")
            # Wizard: the proposed folder is replaced by a folder of the test.
            p.wait_text("Configuration du catalogue")
            p.wait_text("Bienvenue dans Ostrel !")
            shot(s, "04-wizard-welcome")
            p.click_button("Commencer")
            p.wait_text("Emplacement du catalogue")
            proposed = s.script("return document.querySelector('#catalog-folder').value")
            self.assertTrue(proposed.startswith(os.path.join(self.home, "Pictures")), proposed)
            p.type("#catalog-folder", self.catalog)
            shot(s, "05-wizard-location")
            p.click_button("Créer le catalogue")
            p.wait_text("Catalogue créé avec succès !")
            self.assertTrue(os.path.isfile(os.path.join(self.catalog, "catalog.db")))
            shot(s, "06-wizard-done")
            p.click_button("Commencer à utiliser Ostrel")
            # The reload resumes the session from the keyring and opens the catalog.
            p.wait_text("Patients", 40)
            wait_until(lambda: s.script("return !!document.querySelector('.topbar')"), 20, what="the top bar")
            self.assertIn("Zoé Martin", p.text())
            shot(s, "07-layout")
            faces = s.async_script("const done = arguments[arguments.length - 1];"
                                   "document.fonts.load('12px \"Ostrel Roboto\"').then(f => done(f.length), e => done(String(e)));")
            self.assertEqual(faces, 1, "the embedded Roboto font loads under the policy")
            self.assertEqual(s.ok("catalog_owner", {"path": self.catalog}), "P-ZM")
            store = os.path.join(self.home, ".local", "share", "io.ostrel.desktop", "catalog-config.json")
            wait_until(lambda: os.path.exists(store), 10, what="catalog-config.json")
            with open(store, encoding="utf-8") as f:
                self.assertEqual(json.load(f).get("catalogPath:P-ZM"), self.catalog)
            # Every request carried the device header; tokens never reached page storage.
            hw = s.ok("get_hardware_id")
            self.assertTrue(all(r[2].get("x-ostrel-device") == hw for r in self.mock.requests))
            storage = s.script("return JSON.stringify(Object.assign({}, localStorage, sessionStorage))")
            for token in list(self.mock.tokens) + list(self.mock.refresh):
                self.assertNotIn(token, storage)
            # A patient known to the practice software, as the front end creates it.
            s.ok("patient_create", {"params": {"id": "pat-durand", "nom": "Durand", "prenom": "Alice",
                                               "dateNaissance": "1975-05-04", "email": None, "telephone": None,
                                               "notes": None, "externalId": "EXT-7", "externalSystem": "logos",
                                               "isDemo": False}})
            s.ok("patient_create", {"params": {"id": "pat-other", "nom": "Bernard", "prenom": "Paul",
                                               "dateNaissance": None, "email": None, "telephone": None,
                                               "notes": None, "externalId": None, "externalSystem": None,
                                               "isDemo": False}})
            # A JavaScript error of the page reaches app.log, and the page stays.
            s.script("setTimeout(() => { throw new Error('erreur de test e2e'); }, 0);"
                     "Promise.reject(new Error('rejet de test e2e'));")
            s.wait_log("[ERROR][ostrel_lib] [JS] [window.onerror] ")
            s.wait_log("[ERROR][ostrel_lib] [JS] [unhandledrejection] Error: rejet de test e2e")
            self.assertRegex(s.log_text(), r"\[JS\] \[window\.onerror\] (Uncaught )?Error: erreur de test e2e @ ")
            self.assertTrue(s.script("return !!document.querySelector('.topbar')"))

        # ---- second start, opened by a link of the practice software ----
        link = "ostrel://patient?id=EXT-7&system=LOGOS&nom=Durand&prenom=Alice&naissance=1975-05-04"
        with Session(BINARY, home=self.home, args=[link]) as s:
            p = Page(s)
            wait_until(lambda: s.script("const h=document.querySelector('[data-testid=patient-name]');"
                                        "return h && h.textContent"), 40, what="the patient page")
            self.assertEqual(s.script("return document.querySelector('[data-testid=patient-name]').textContent"),
                             "Durand Alice")
            shot(s, "08-deep-link-patient")
            # The page's log lines travel apart from what it draws: wait for them.
            s.wait_log("[JS] 🚀 URL deeplink de démarrage récupérée: ostrel://patient?id=EXT-7&system=LOGOS "
                       "(3 paramètre(s) masqué(s))")
            s.wait_log("[JS] [DeepLink] patient logos/EXT-7 : ouvert (déjà relié)")
            self.assertNotIn("nom=Durand", s.log_text())
            # A link to a photo the catalog does not hold says so.
            self.assertEqual(s.launch_second("ostrel://photo?id=ph-1").returncode, 0)
            p.wait_text("Photo introuvable", 20)
            shot(s, "09-photo-link-error")
            # A link for a patient the catalog does not know: the creation form,
            # pre-filled, creates it linked to the practice software.
            self.assertEqual(s.launch_second("ostrel://patient?id=N-9&system=julie&nom=Neuf&prenom=Paul"
                                             "&naissance=2001-09-11").returncode, 0)
            wait_until(lambda: s.script("const i=document.querySelector('#new-nom'); return i && i.value"), 20,
                       what="the pre-filled creation form")
            self.assertEqual(s.script("return document.querySelector('#new-prenom').value"), "Paul")
            self.assertEqual(s.script("return document.querySelector('#new-naissance').value"), "11/09/2001")
            # Created without a first session: the home list shows it.
            self.click_css(s, ".create-form input[type=checkbox]")
            p.click_button("Créer")
            wait_until(lambda: "Neuf Paul" in p.text(), 20, what="the new patient in the list")
            self.assertEqual(s.ok("patient_find_by_external", {"externalId": "N-9", "externalSystem": "julie"})["nom"],
                             "Neuf")
            s.wait_log("[JS] [DeepLink] patient julie/N-9 : création (0 candidat(s))")

            this_run = s.log_text().split("Application started")[-1]
            self.assertNotIn("[unhandledrejection]", this_run)
            self.assertNotIn("Catalogue non ouvert", this_run)

            # The web content process dies while the editor is open: the shell
            # reloads the page, whose crash check reports it.
            s.script("sessionStorage.setItem('ostrel.viewer.alive', new Date().toISOString())")
            opened = s.log_text().count("[JS] [CatalogContext] Catalogue ouvert")
            killed = kill_web_processes(s.driver.pid)
            self.assertTrue(killed, "no web content process found")
            s.wait_log("[Shell] processus web interrompu (plantage), rechargement de la page")
            # The reloaded page checks for the crash only after its GPU start,
            # which it may wait 15 s for on a loaded machine.
            s.wait_log("[ERROR][ostrel_lib] [JS] [Sentinel] le processus de contenu du webview a été interrompu "
                       "pendant l'éditeur (écran blanc probable) | {\"crashes\":1", timeout=60)
            # The page starts again and reopens the catalog (the automation
            # link to the dead process is gone, so the log tells).
            wait_until(lambda: s.log_text().count("[JS] [CatalogContext] Catalogue ouvert") > opened, 40, 0.3,
                       what="the page back after the reload")
            shot(s, "10-after-web-process-crash")

    @staticmethod
    def click_css(s, css):
        el = Page(s).wait("css selector", css)
        Page(s).click(el)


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
