#!/usr/bin/env python3
"""Canonical text and projection digest of every value of a JSON array.

For each element of the array in the file named by the first argument,
prints one line: the canonical compact text, a tab, the digest ("digest-v7"
rule), written independently of the program with the standard library.
"""
import decimal
import hashlib
import json
import math
import sys


def fmt_float(x):
    if not math.isfinite(x):
        return "null"
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign, digits, exp = decimal.Decimal(repr(x)).as_tuple()
    digits = list(digits)
    while len(digits) > 1 and digits[-1] == 0:
        digits.pop()
        exp += 1
    text = "".join(str(d) for d in digits)
    e10 = exp + len(digits) - 1
    out = "-" if sign else ""
    if -5 <= e10 <= 15:
        point = e10 + 1
        if point <= 0:
            out += "0." + "0" * (-point) + text
        elif point >= len(text):
            out += text + "0" * (point - len(text)) + ".0"
        else:
            out += text[:point] + "." + text[point:]
        return out
    out += text[0]
    if len(text) > 1:
        out += "." + text[1:]
    return out + "e" + str(e10)


def canonical(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return fmt_float(v)
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    if isinstance(v, list):
        return "[" + ",".join(canonical(e) for e in v) + "]"
    keys = sorted(v, key=lambda k: k.encode("utf-8"))
    return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical(v[k]) for k in keys) + "}"


def digest(v):
    h = hashlib.sha256()
    h.update(b"digest-v7\x1e")
    if isinstance(v, dict):
        for k in sorted(v, key=lambda k: k.encode("utf-8")):
            if k == "updated_at":
                continue
            h.update(k.encode("utf-8") + b"\x1f" + canonical(v[k]).encode("utf-8") + b"\x1e")
    return h.hexdigest()


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        values = json.load(f)
    out = sys.stdout.buffer
    for v in values:
        out.write((canonical(v) + "\t" + digest(v) + "\n").encode("utf-8"))


if __name__ == "__main__":
    main()
