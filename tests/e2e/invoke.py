#!/usr/bin/env python3
"""Runs a list of commands in one session of the real ostrel window.

usage: tests/e2e/invoke.py [--home DIR] [--binary PATH] CALLS.json

CALLS.json holds [{"cmd": name, "args": {...}}, ...]. One JSON line is
printed per call: {"ok": result} or {"err": "text"}.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ostrel_e2e import Session  # noqa: E402


def default_binary():
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = os.environ.get("OSTREL_BUILD_DIR", os.path.join(top, "build"))
    return os.path.join(build, "ostrel")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--home", help="HOME of the session (kept afterwards); a temporary one by default")
    parser.add_argument("--binary", default=os.environ.get("OSTREL_BINARY") or default_binary())
    parser.add_argument("calls", help="JSON file with the list of calls")
    opts = parser.parse_args()
    with open(opts.calls, encoding="utf-8") as f:
        calls = json.load(f)
    if not isinstance(calls, list):
        sys.exit("CALLS.json must hold a list of {\"cmd\": …, \"args\": …}")
    if opts.home:
        os.makedirs(opts.home, exist_ok=True)
    with Session(opts.binary, home=os.path.abspath(opts.home) if opts.home else None) as s:
        for c in calls:
            print(json.dumps(s.call(c["cmd"], c.get("args", {})), ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
