"""Drives the real ostrel window under Xvfb through WebKitWebDriver.

The program runs in its --automation mode with a private HOME and runtime
folder; commands are called through the page's own bridge
(window.__OSTREL__.invoke), exactly as the front end calls them. Standard
library only.
"""
import ctypes
import json
import os
import signal
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

APP_IDENTIFIER = "io.ostrel.desktop"


def _die_with_parent():
    """Child processes of the harness end when the harness ends, even killed."""
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


class Xvfb:
    """A private X display on a free display number."""

    def __init__(self, width=1600, height=1000):
        self.size = (width, height)
        self.proc = None
        self.display = None

    def start(self):
        for n in range(90, 400):
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            proc = subprocess.Popen(
                ["Xvfb", f":{n}", "-screen", "0", f"{self.size[0]}x{self.size[1]}x24", "-nolisten", "tcp"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
            try:
                wait_until(lambda: os.path.exists(f"/tmp/.X11-unix/X{n}") or proc.poll() is not None, 10,
                           what="Xvfb")
            except TimeoutError:
                proc.kill()
                continue
            if proc.poll() is None:
                self.proc, self.display = proc, f":{n}"
                return self
        raise RuntimeError("no free X display")

    def stop(self):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
            self.proc = None


class CommandError(Exception):
    pass


class Session:
    """One application session: Xvfb, WebKitWebDriver and the ostrel window."""

    def __init__(self, binary, home=None, args=(), env=None, keep_home=False):
        self.binary = os.path.abspath(binary)
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="ostrel-e2e-home-")
        self.keep_home = keep_home or not self.own_home or bool(os.environ.get("OSTREL_E2E_KEEP_HOME"))
        self.args = list(args)
        self.extra_env = dict(env or {})
        self.runtime = tempfile.mkdtemp(prefix="ostrel-e2e-run-")
        os.chmod(self.runtime, 0o700)
        self.xvfb = Xvfb()
        self.driver = None
        self.port = None
        self.session_id = None

    # ---- lifecycle ----
    def env(self):
        e = {k: v for k, v in os.environ.items()
             if k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "WAYLAND_DISPLAY")}
        e.update({"HOME": self.home, "XDG_RUNTIME_DIR": self.runtime, "DISPLAY": self.xvfb.display,
                  "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"})
        e.update(self.extra_env)
        return e

    def start(self):
        self.xvfb.start()
        self.port = free_port()
        self.driver_log = open(os.path.join(self.runtime, "webdriver.log"), "wb")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=self.env(),
                                       stdout=self.driver_log, stderr=subprocess.STDOUT,
                                       preexec_fn=_die_with_parent)
        wait_until(self._driver_ready, 20, what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": self.binary, "args": ["--automation"] + self.args}}}}
        value = self._request("POST", "/session", caps)
        self.session_id = value["sessionId"]
        self._request("POST", f"/session/{self.session_id}/timeouts", {"script": 120000})
        wait_until(lambda: self.script(
            "return !!(window.__OSTREL__ && window.__OSTREL__.automation) && document.readyState === 'complete'"),
            30, what="the page and its bridge")
        return self

    def close(self):
        try:
            if self.session_id:
                # Let the program end by itself first (it saves its stores).
                try:
                    self.call("plugin:process|exit", {"code": 0})
                except Exception:
                    pass
                try:
                    self._request("DELETE", f"/session/{self.session_id}", timeout=20)
                except Exception:
                    pass
                self.session_id = None
        finally:
            if self.driver:
                self.driver.terminate()
                try:
                    self.driver.wait(10)
                except subprocess.TimeoutExpired:
                    self.driver.kill()
                self.driver = None
                self.driver_log.close()
            self.xvfb.stop()
            shutil.rmtree(self.runtime, ignore_errors=True)
            if not self.keep_home:
                shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # ---- WebDriver ----
    def _driver_ready(self):
        try:
            return self._request("GET", "/status", timeout=2).get("ready", False)
        except Exception:
            return False

    def _request(self, method, path, body=None, timeout=150):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            detail = e.read().decode(errors="replace")
            raise RuntimeError(f"WebDriver {method} {path}: {e.code} {detail}") from None

    def script(self, source, *args):
        return self._request("POST", f"/session/{self.session_id}/execute/sync",
                             {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        """Runs `source` with its last argument as the completion callback."""
        return self._request("POST", f"/session/{self.session_id}/execute/async",
                             {"script": source, "args": list(args)})

    # ---- the bridge ----
    def call(self, cmd, args=None):
        """{"ok": result} or {"err": text}, as the page receives it."""
        return self.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__OSTREL__.invoke(arguments[0], arguments[1]).then("
            "  r => done({ok: r === undefined ? null : r}), e => done({err: String(e)}));",
            cmd, {} if args is None else args)

    def ok(self, cmd, args=None):
        r = self.call(cmd, args)
        if "err" in r:
            raise CommandError(f"{cmd}: {r['err']}")
        return r["ok"]

    def events(self, name=None):
        all_events = self.script("return window.__OSTREL__.automation.events.map(e => ({event: e.event, payload: e.payload}))")
        return [e for e in all_events if name is None or e["event"] == name]

    def wait_events(self, name, count, timeout=20):
        return wait_until(lambda: len(self.events(name)) >= count and self.events(name), timeout,
                          what=f"{count} event(s) {name}")

    # ---- outside the page ----
    def log_path(self):
        return os.path.join(self.home, ".local", "share", APP_IDENTIFIER, "logs", "app.log")

    def log_text(self):
        try:
            with open(self.log_path(), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=20):
        return wait_until(lambda: text in self.log_text(), timeout, what=f"log line {text!r}")

    def launch_second(self, *args, timeout=30):
        """Starts the program again in the same session environment (it hands
        its arguments to the running instance and ends)."""
        return subprocess.run([self.binary, *args], env=self.env(), capture_output=True, timeout=timeout)

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.xvfb.display, "-window", "root", path], check=True,
                       env=self.env(), capture_output=True)
        return path
