"""Drives the real ostrel window under Xvfb through WebKitWebDriver.

The program runs in its --automation mode with a private HOME and runtime
folder; commands are called through the page's own bridge
(window.__OSTREL__.invoke), exactly as the front end calls them. Standard
library only.
"""
import ctypes
import json
import os
import select
import signal
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

APP_IDENTIFIER = "io.ostrel.desktop"
_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
_NETNS = os.path.join(_TESTS, "capture", "netns.sh")
_NETNS_PAIR = os.path.join(_TESTS, "nikon", "netns_pair.sh")
_KEYRING = os.path.join(_TESTS, "settings", "keyring_session.sh")


def _enter_own_network():
    """The program binds fixed ports at start-up (the capture token's 9002,
    the phone server's 9001): a test script that starts it moves first into
    a network namespace of its own (tests/capture/netns.sh), so parallel
    runs never meet and nothing it sends leaves the namespace. A script
    that sets OSTREL_E2E_NETWORK=pair before importing this module gets a
    veth pair to a second namespace instead (tests/nikon/netns_pair.sh, the
    peer's namespace in OSTREL_PEER_NETNS) and a keyring of its own in there.
    A keyring started outside stays reachable (its bus is a path socket)."""
    import __main__
    script = getattr(__main__, "__file__", None)
    if (not script or os.path.abspath(script) != os.path.abspath(sys.argv[0]) or os.geteuid() != 0
            or os.environ.get("OSTREL_IN_NETNS") == "1" or os.environ.get("OSTREL_NIKON_NETNS") == "1"
            or shutil.which("unshare") is None or shutil.which("ip") is None):
        return
    sys.stdout.flush()
    sys.stderr.flush()
    if os.environ.get("OSTREL_E2E_NETWORK") == "pair":
        os.execvp("env", ["env", "-u", "OSTREL_KEYRING_SESSION", _NETNS_PAIR, _KEYRING, sys.executable] + sys.argv)
    os.execvp(_NETNS, [_NETNS, sys.executable] + sys.argv)


_enter_own_network()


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
    """A private X display on a free display number. With `fbdir` the server
    keeps its screen in a memory-mapped file there (Framebuffer reads it)."""

    def __init__(self, width=1600, height=1000, fbdir=None):
        self.size = (width, height)
        self.fbdir = fbdir
        self.proc = None
        self.display = None

    def start(self, timeout=20.0):
        """Lets the server pick a free display itself (-displayfd): no race
        with other suites starting their own server at the same time."""
        read_fd, write_fd = os.pipe()
        # Its complaints are kept to say why, should it give no display.
        errors = tempfile.TemporaryFile()
        try:
            proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
                 "-nolisten", "tcp"] + (["-fbdir", self.fbdir] if self.fbdir else []),
                stdout=subprocess.DEVNULL, stderr=errors, pass_fds=(write_fd,),
                preexec_fn=_die_with_parent)
        finally:
            os.close(write_fd)
        number = b""
        try:
            deadline = time.monotonic() + timeout
            while not number.endswith(b"\n"):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not select.select([read_fd], [], [], remaining)[0]:
                    break
                chunk = os.read(read_fd, 32)
                if not chunk:
                    break
                number += chunk
        finally:
            os.close(read_fd)
        if not number.strip().isdigit():
            proc.kill()
            status = proc.wait()
            errors.seek(0)
            said = errors.read().decode(errors="replace").strip().splitlines()[-8:]
            errors.close()
            raise RuntimeError(f"Xvfb did not start (no display number; exit {status}): " + " | ".join(said))
        errors.close()
        self.proc, self.display = proc, f":{number.strip().decode()}"
        return self

    def stop(self):
        if self.proc:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
            self.proc = None


class Framebuffer:
    """What the X server shows, read straight from its memory-mapped screen
    (Xvfb -fbdir: an XWD file the server draws into): a read costs no X
    request, so frames can be sampled as fast as they change."""

    def __init__(self, path):
        import mmap
        import struct
        self._file = open(path, "rb")
        self._map = mmap.mmap(self._file.fileno(), 0, access=mmap.ACCESS_READ)
        header = struct.unpack(">25I", self._map[:100])
        header_size, width, height, bits, self.stride, ncolours = (header[0], header[4], header[5], header[11],
                                                                  header[12], header[19])
        if bits != 32:
            raise RuntimeError(f"framebuffer of {bits} bits per pixel")
        self.size = (width, height)
        self._offset = header_size + 12 * ncolours

    def pixel(self, x, y):
        """(r, g, b) at a screen point (the server's pixels are B, G, R, X)."""
        at = self._offset + y * self.stride + 4 * x
        b, g, r = self._map[at:at + 3]
        return r, g, b

    def lumas(self, step):
        """The screen's luma (Rec. 601, 0-255) at every `step`-th pixel of every `step`-th row, row by row."""
        m, out = self._map, bytearray()
        width, height = self.size
        for y in range(0, height, step):
            row = m[self._offset + y * self.stride:self._offset + (y + 1) * self.stride]
            b, g, r = row[0::4 * step], row[1::4 * step], row[2::4 * step]
            out += bytes((299 * r[i] + 587 * g[i] + 114 * b[i]) // 1000 for i in range(len(b)))
        return bytes(out)

    def close(self):
        self._map.close()
        self._file.close()


def _children(pid):
    """Every descendant process of `pid`."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    kids = [int(k) for k in f.read().split()]
                out += kids
                todo += kids
        except OSError:
            pass
    return out


def _running(pid):
    """Whether `pid` is alive (a process that ended but is not reaped yet counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class ProgramWithoutModels:
    """The program as a workstation has it once its practice removed the face
    models: a folder holding a hard link to `binary` (a copy across file
    systems) beside links to everything else of the program's folder except
    "models". Its path is `.binary`; the folder goes when the block ends.

        with ProgramWithoutModels(fe.BINARY) as bare:
            with Session(bare.binary, home=...) as s: ...
    """

    PREFIX = "ostrel-no-models-"

    def __init__(self, binary):
        self.source = os.path.abspath(binary)
        self.folder = None
        self.binary = None

    def __enter__(self):
        here = os.path.dirname(self.source)
        # Inside the program's folder: the same file system, for the hard link.
        self.folder = tempfile.mkdtemp(prefix=self.PREFIX, dir=here)
        self.binary = os.path.join(self.folder, os.path.basename(self.source))
        try:
            os.link(self.source, self.binary)
        except OSError:
            shutil.copy2(self.source, self.binary)
        for name in os.listdir(here):
            if name not in ("models", os.path.basename(self.source)) and not name.startswith(self.PREFIX):
                os.symlink(os.path.join(here, name), os.path.join(self.folder, name))
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.folder, ignore_errors=True)


class CommandError(Exception):
    pass


class Session:
    """One application session: Xvfb, WebKitWebDriver and the ostrel window."""

    def __init__(self, binary, home=None, args=(), env=None, keep_home=False, screen=None, framebuffer=False):
        """`screen`: the display's (width, height), 1600 x 1000 by default; (1280, 800) is a laptop's.
        `framebuffer`: the display keeps its screen in a file that framebuffer() reads."""
        self.binary = os.path.abspath(binary)
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="ostrel-e2e-home-")
        self.keep_home = keep_home or not self.own_home or bool(os.environ.get("OSTREL_E2E_KEEP_HOME"))
        self.args = list(args)
        self.extra_env = dict(env or {})
        self.runtime = tempfile.mkdtemp(prefix="ostrel-e2e-run-")
        os.chmod(self.runtime, 0o700)
        self.xvfb = Xvfb(*(screen or ()), fbdir=self.runtime if framebuffer else None)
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
        self.driver_log = open(os.path.join(self.runtime, "webdriver.log"), "wb")
        # The free port is only known free until the driver binds it: when
        # another process takes it first, the driver ends and gets a new one.
        for _ in range(5):
            self.port = free_port()
            self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=self.env(),
                                           stdout=self.driver_log, stderr=subprocess.STDOUT,
                                           preexec_fn=_die_with_parent)
            wait_until(lambda: self._driver_ready() or self.driver.poll() is not None, 20, what="WebKitWebDriver")
            if self.driver.poll() is None:
                break
        else:
            raise RuntimeError("WebKitWebDriver could not listen on a free port")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": self.binary, "args": ["--automation"] + self.args}}}}
        value = self._request("POST", "/session", caps)
        self.session_id = value["sessionId"]
        self._request("POST", f"/session/{self.session_id}/timeouts", {"script": 120000})
        wait_until(lambda: self.script(
            "return !!(window.__OSTREL__ && window.__OSTREL__.automation) && document.readyState === 'complete'"),
            30, what="the page and its bridge")
        return self

    def app_pid(self):
        """The process id of the ostrel program the driver started."""
        def find():
            for pid in _children(self.driver.pid):
                try:
                    if os.path.samefile(f"/proc/{pid}/exe", self.binary):
                        return pid
                except OSError:
                    pass
            return None
        return wait_until(find, 10, what="the ostrel process")

    def quit(self, timeout=5.0):
        """Asks the program to end (plugin:process|exit, as the page does) and
        waits for its process to be gone; the seconds it took, or TimeoutError."""
        pid = self.app_pid()
        began = time.monotonic()
        try:
            self.call("plugin:process|exit", {"code": 0})
        except Exception:
            pass  # the page may go before it answers
        wait_until(lambda: not _running(pid), timeout, interval=0.02, what=f"the end of ostrel (pid {pid})")
        return time.monotonic() - began

    # What the program's log says when the page itself went wrong: a content
    # process that died (the page then starts again from its first screen), an
    # uncaught error, a render failure. Printed as the session ends, so that a
    # window test that lost its screen says why.
    PAGE_TROUBLE = ("processus web interrompu", "[window.onerror]", "[unhandledrejection]", "[ErrorBoundary]")

    def report_page_trouble(self):
        lines = [line for line in self.log_text().splitlines() if any(t in line for t in self.PAGE_TROUBLE)]
        if lines:
            print("program log, page trouble:\n" + "\n".join(lines[-20:]), file=sys.stderr)

    def close(self):
        try:
            self.report_page_trouble()
        except Exception:
            pass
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

    # ---- the page's fields ----
    _SET_VALUE = """
        const [css, values, then, every, done] = arguments;
        const fire = (el, name) => el.dispatchEvent(/^(focus|blur)/.test(name)
          ? new FocusEvent(name, {bubbles: true}) : new Event(name, {bubbles: true}));
        const step = (k) => {
          const el = document.querySelector(css);
          if (!el) return done(false);
          if (k < values.length) {
            const select = el.tagName === 'SELECT';
            const proto = select ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
            Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, values[k]);
            fire(el, select ? 'change' : 'input');
            if (every !== null) return setTimeout(() => step(k + 1), every);
          }
          then.forEach((name) => fire(el, name));
          done(true);
        };
        setTimeout(() => step(0), 0);"""

    def set_value(self, css, value, then=(), every=50):
        """Types `value` into the React-controlled input or select `css` (once
        it is there): the native value setter, then an input event (a change
        event for a select), then each event named in `then` ("change",
        "focusout"...). A list of values is typed as a slider's drag moves it,
        one value every `every` ms, and `then` follows the last one `every` ms
        later, as the release does.

        All of it runs in tasks of the page, as a page script does: dispatched
        from the WebDriver script itself, an event lets WebKit run the page's
        waiting promise jobs each time one of its listeners returns, so a
        render they start (an answer of the back end landing then) can put
        the field's old value back before React's change handler has seen the
        new one, and the typed text is lost."""
        drag = isinstance(value, (list, tuple))
        values = list(value) if drag else [value]
        wait_until(lambda: self.script("return !!document.querySelector(arguments[0])", css), 20, 0.1, what=css)
        if not self.async_script(self._SET_VALUE, css, values, list(then), every if drag else None):
            raise AssertionError(f"{css} went away before it was typed into")

    # ---- the bridge ----
    def call_text(self, cmd, args=None):
        """The answer as JSON text, serialised inside the page (JSON.stringify)
        from the object the page received: {"ok":result} or {"err":"text"},
        with every object's keys in the page's order."""
        return self.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__OSTREL__.invoke(arguments[0], arguments[1]).then("
            "  r => done(JSON.stringify({ok: r === undefined ? null : r})),"
            "  e => done(JSON.stringify({err: String(e)})));",
            cmd, {} if args is None else args)

    def call(self, cmd, args=None):
        """{"ok": result} or {"err": text}, as the page receives it; objects are
        dicts in the page's key order (compare answers as text with call_text
        or ordered_text)."""
        return json.loads(self.call_text(cmd, args))

    def ok(self, cmd, args=None):
        r = self.call(cmd, args)
        if "err" in r:
            raise CommandError(f"{cmd}: {r['err']}")
        return r["ok"]

    @staticmethod
    def ordered_text(value):
        """A value as compact JSON text keeping its key order (the form of
        call_text), to compare answers with their order."""
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))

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

    def web_pids(self):
        """The web content processes this session's driver started."""
        pids = []
        for pid in _children(self.driver.pid):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().startswith("WebKitWebProces"):
                        pids.append(pid)
            except OSError:
                pass
        return pids

    def web_rss_mib(self):
        """Resident size (MiB) of the web content processes this session's driver started."""
        total = 0
        for pid in self.web_pids():
            try:
                with open(f"/proc/{pid}/status") as f:
                    total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
            except (OSError, StopIteration):
                pass
        return round(total / 1024, 1)

    def framebuffer(self):
        """The screen as the X server holds it (a session made with framebuffer=True)."""
        if not self.xvfb.fbdir:
            raise RuntimeError("this session was not started with framebuffer=True")
        return Framebuffer(os.path.join(self.xvfb.fbdir, "Xvfb_screen0"))

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.xvfb.display, "-window", "root", path], check=True,
                       env=self.env(), capture_output=True)
        return path
