#!/usr/bin/env python3
"""A fixed number of busy processes around a bench run, as on a shared
practice server or during an import: each one spins on a processor at full
load until the bench stops it. The bench starts and stops them itself, so a
"loaded" figure always means the same added load.

From Python (bench scripts put bench/lib on sys.path):

    import busy
    with busy.Busy(4):
        ... measure under load ...

From a shell script:

    python3 bench/lib/busy.py 4 -- build/bench/browse/bench_browse --benchmark_filter=filter_stats
"""
import os
import signal
import subprocess
import sys

# Integer work in a tight loop: no memory traffic, no I/O, one processor each.
_SPIN = "x = 0\nwhile True:\n    x = (x * 1103515245 + 12345) & 0xFFFFFFFF\n"


class Busy:
    """`count` processes spinning from entry to exit (none for 0)."""

    def __init__(self, count):
        self.count = max(0, int(count))
        self.procs = []

    def __enter__(self):
        for _ in range(self.count):
            self.procs.append(subprocess.Popen([sys.executable, "-c", _SPIN], stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            try:
                p.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in self.procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []


def main(argv):
    if len(argv) < 3 or argv[1] != "--":
        print("usage: busy.py COUNT -- PROGRAM [ARGS...]", file=sys.stderr)
        return 2
    with Busy(int(argv[0])):
        return subprocess.call(argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
