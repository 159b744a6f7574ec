"""Drives the tablet simulator (viewer.py) from a test: one JSON request per
line on its standard input, one answer per line on its standard output."""
import json
import os
import subprocess

VIEWER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "viewer.py")


class Tablet:
    """The simulator process, one JSON request per line."""

    def __init__(self):
        self.p = subprocess.Popen(["/usr/bin/python3", VIEWER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        self.n = 0

    def call(self, **req):
        self.n += 1
        req["id"] = self.n
        self.p.stdin.write(json.dumps(req) + "\n")
        self.p.stdin.flush()
        out = json.loads(self.p.stdout.readline())
        if "error" in out:
            raise AssertionError(out["error"])
        return out

    def recv(self, name, timeout=20):
        m = self.call(op="recv", name=name, timeout=timeout)
        return json.loads(m["text"]) if m["kind"] == "text" else m

    def until(self, name, pred, timeout=30, what="message"):
        """Messages of `name` until one satisfies `pred` (answered)."""
        seen = []
        for _ in range(200):
            m = self.recv(name, timeout)
            if "kind" in m:
                raise AssertionError(f"no {what} on {name}: {m}; seen {seen}")
            if pred(m):
                return m
            seen.append(m.get("type"))
        raise AssertionError(f"no {what} on {name}; seen {seen}")

    def close(self):
        self.p.stdin.close()
        self.p.wait(30)
        self.p.stdout.close()
