#!/usr/bin/env python3
"""Calls answered long after their message, in the real window.

WebKit makes the value of each message of the command channel, and
serialises the value of its reply, in one JavaScript context of its own
that it drops once unused for 10 s and makes anew at its next use. A call
still waiting then (the export screen's composition preview on a loaded
machine, a loopback server slow to answer) must not have its reply
serialised in another context than the one its value was made in: that is
what left freed strings in a table of the engine and crashed the program
about 10 s after such an answer.

The program runs with tests/e2e/reply_watch.c preloaded, which notes every
context WebKit makes and every reply, and names a reply of another context
a fault. A loopback HTTP server holds a `plugin:http|fetch_send` as long as
the test wants, so a call is answered after the idle delay: alone, after
other messages came and went, as an error, beside a call of the same batch
answered at once, and as a result too large for a script (fetched from the
application scheme). After each answer the test waits for WebKit to drop
that context too (the moment the program used to crash) and checks the
program is still there and the answer arrived whole. While a call waits the
test makes no WebDriver request: nothing but the page may use the channel.
A message that is not a batch of the page's form is refused at once.
"""
import argparse
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ostrel_e2e import Session, wait_until  # noqa: E402
from held_server import HeldServer  # noqa: E402

BINARY = None
WATCH = None
IDLE = 10.0    # WebKit drops its context after 10 s unused
MARGIN = 4.0   # beyond it, for a loaded main loop


# Starts a call in the page without waiting for it; its outcome lands in
# window.__lateAnswers[key]. `also` is a call made in the same turn.
START = """
const [key, cmd, args, also] = arguments;
const B = window.__OSTREL__;
window.__lateAnswers = window.__lateAnswers || {};
const calls = [B.invoke(cmd, args)];
if (also) calls.push(B.invoke(also));
calls.forEach((p, i) => p.then(
  (v) => { window.__lateAnswers[key + (i ? '+' : '')] = {ok: v, at: Date.now()}; },
  (e) => { window.__lateAnswers[key + (i ? '+' : '')] = {err: String(e), at: Date.now()}; }));
return Date.now();
"""


class LateAnswers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.held = HeldServer()
        cls.watch_file = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"ostrel-reply-watch-{os.getpid()}.log")
        open(cls.watch_file, "w").close()
        env = {"LD_PRELOAD": WATCH, "OSTREL_REPLY_WATCH": cls.watch_file}
        # A build with the address sanitizer wants its runtime first; the watch comes first here.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        cls.s = Session(BINARY, env=env).start()
        cls.pid = cls.s.app_pid()
        cls.url = f"http://127.0.0.1:{cls.held.port}"

    @classmethod
    def tearDownClass(cls):
        try:
            cls.s.close()
        finally:
            cls.held.stop()
            os.remove(cls.watch_file)

    # ---- what the watch saw in the program's process ----
    def watched(self):
        with open(self.watch_file) as f:
            return [line.split(" ", 2)[1:] for line in f.read().splitlines() if line.startswith(f"{self.pid} ")]

    def mark(self):
        return len(self.watched())

    def contexts_since(self, mark):
        return [rest for kind, *rest in self.watched()[mark:] if kind == "context"]

    def assert_no_fault(self, mark=0):
        faults = [" ".join(rest) for kind, *rest in self.watched()[mark:] if kind == "fault"]
        self.assertEqual(faults, [], "a reply serialised in another JavaScript context than its value's")

    def assert_alive(self):
        self.assertTrue(os.path.exists(f"/proc/{self.pid}"), "the program is gone")
        with open(f"/proc/{self.pid}/stat") as f:
            self.assertNotEqual(f.read().rsplit(")", 1)[1].split()[0], "Z", "the program is gone")

    # ---- steps ----
    def fetch_rid(self, path):
        return self.s.ok("plugin:http|fetch", {"clientConfig": {"method": "GET", "url": f"{self.url}/{path}"}})

    def start_late(self, key, path, also=None):
        """The page asks for `path` through fetch_send (held by the server); the page's clock then."""
        rid = self.fetch_rid(path)
        return self.s.script(START, key, "plugin:http|fetch_send", {"rid": rid}, also)

    def answer(self, key, timeout=30):
        """The outcome of the call `key`; a long text comes back as its length and its end."""
        return wait_until(lambda: self.s.script(
            "const a = (window.__lateAnswers || {})[arguments[0]];"
            "if (!a || typeof a.ok !== 'string' || a.ok.length < 1000) return a || null;"
            "return {length: a.ok.length, end: a.ok.slice(-200), at: a.at}", key),
            timeout, 0.2, what=f"the answer of {key}")

    def idle(self, seconds):
        """Waits without a request to the window: the channel stays unused."""
        time.sleep(seconds)

    def after_the_answer(self, mark):
        """WebKit drops the context of the last use too (where the program used to crash); a
        message made after the idle delay makes a new one, which shows the delay went by."""
        self.idle(IDLE + MARGIN)
        self.assert_alive()
        self.assertEqual(self.s.ok("plugin:app|name"), "Ostrel")
        self.assertTrue(self.contexts_since(mark), "WebKit's context was never renewed: the idle delay did not go by")
        self.assert_no_fault(mark)

    # ---- cases ----
    def test_1_the_watch_sees_the_replies(self):
        self.assertEqual(self.s.ok("plugin:app|name"), "Ostrel")
        kinds = [kind for kind, *_ in self.watched()]
        self.assertIn("context", kinds, "the watch is not in the program's process (LD_PRELOAD)")
        self.assertIn("reply", kinds)
        self.assert_no_fault()

    def test_2_alone_after_the_idle_delay(self):
        mark = self.mark()
        self.start_late("alone", "alone")
        self.idle(IDLE + MARGIN)
        self.held.release("alone")
        answer = self.answer("alone")
        self.assertEqual(answer["ok"]["status"], 200, answer)
        self.assertTrue(answer["ok"]["url"].endswith("/alone"), answer)
        self.after_the_answer(mark)

    def test_3_after_other_messages_came_and_went(self):
        mark = self.mark()
        self.start_late("between", "between")
        self.idle(IDLE + MARGIN)
        # Another message once the context of the waiting call's is dropped: WebKit makes a new one.
        self.assertEqual(self.s.ok("plugin:app|name"), "Ostrel")
        self.assertTrue(self.contexts_since(mark), "no new context for the message after the idle delay")
        self.held.release("between")
        answer = self.answer("between")
        self.assertEqual(answer["ok"]["status"], 200, answer)
        self.after_the_answer(mark)

    def test_4_an_error_beside_a_call_answered_at_once(self):
        mark = self.mark()
        began = self.start_late("dropped", "dropped?drop", also="plugin:app|version")
        quick = self.answer("dropped+")
        self.assertIn("ok", quick)
        self.assertLess(quick["at"] - began, 5000, "the call answered at once waited for the slow one")
        self.idle(IDLE + MARGIN)
        self.held.release("dropped")
        answer = self.answer("dropped")
        self.assertTrue(answer.get("err"), answer)
        self.after_the_answer(mark)

    def test_5_a_result_too_large_for_a_script(self):
        # read_text_file answers the file's text: above 32 MB it is parked.
        path = os.path.join(self.s.home, "grand.txt")
        text = "".join(f"photo-{i:08d} Séance de contrôle\n" for i in range(1_100_000))
        with open(path, "w") as f:
            f.write(text)
        self.assertGreater(os.path.getsize(path), 32 * 1024 * 1024)
        try:
            fifo = os.path.join(self.s.home, "grand.fifo")
            os.mkfifo(fifo)
            mark = self.mark()
            # The file reaches the program through a pipe the test fills after the idle delay.
            self.s.script("window.__answerFetches = 0; const f = window.fetch;"
                          "window.fetch = (url, ...rest) => {"
                          "  if (String(url).startsWith('/__answer/')) window.__answerFetches++;"
                          "  return f(url, ...rest); }")
            self.s.script(START, "grand", "plugin:fs|read_text_file", {"path": fifo}, None)
            self.idle(IDLE + MARGIN)
            with open(fifo, "w") as w, open(path) as r:
                shutil.copyfileobj(r, w)
            answer = self.answer("grand", timeout=120)
            self.assertIn("length", answer, str(answer)[:500])
            self.assertEqual(answer["length"], len(text))
            self.assertEqual(answer["end"], text[-200:])
            self.assertEqual(self.s.script("return window.__answerFetches"), 1, "the result was not fetched by its token")
            self.after_the_answer(mark)
        finally:
            os.remove(path)

    def test_6_a_message_that_is_not_a_batch_is_refused_at_once(self):
        mark = self.mark()
        replies = self.s.async_script(
            "const done = arguments[arguments.length - 1];"
            "const c = window.webkit.messageHandlers.ostrel;"
            "Promise.all(['{\"cmd\":\"plugin:app|name\"}', 'pas du json', '{\"batch\":[]}',"
            "             '{\"id\":{},\"batch\":[]}', '{\"id\":\"x.1\",\"batch\":[]}']"
            "  .map((m) => c.postMessage(m))).then(done, (e) => done(String(e)))")
        self.assertEqual(replies, ["!requête illisible"] * 4 + ["[]"])
        self.assert_no_fault(mark)


def main():
    global BINARY, WATCH
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--watch", required=True, help="the built reply_watch library")
    args, rest = parser.parse_known_args()
    BINARY, WATCH = os.path.abspath(args.binary), os.path.abspath(args.watch)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
