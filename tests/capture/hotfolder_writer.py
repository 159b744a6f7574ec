#!/usr/bin/env python3
"""Writes a photo into the hot folder the way a tethering tool would.

usage: hotfolder_writer.py SYNC_DIR SOURCE TARGET MODE [ARG]

MODE:
  slow     writes half, waits at sync point "half" holding the file, writes
           the rest, waits at "held" still holding it, then closes
  hold     writes the whole file, waits at "held" holding it, then closes
  rename   writes TARGET + ".tmp", closes it, renames it to TARGET
  marker   writes all but the last two bytes (the JPEG end marker), closes,
           waits at "marker", then appends them
  chunks   ARG chunks, 0.3 s apart, the file held open throughout

A sync point NAME writes SYNC_DIR/NAME.reached and waits for SYNC_DIR/NAME.go.
"""
import os
import sys
import time


def sync(folder, name):
    with open(os.path.join(folder, name + ".reached"), "w"):
        pass
    go = os.path.join(folder, name + ".go")
    while not os.path.exists(go):
        time.sleep(0.02)


def main():
    folder, source, target, mode = sys.argv[1:5]
    with open(source, "rb") as f:
        data = f.read()
    if mode == "slow":
        with open(target, "wb") as out:
            half = len(data) // 2
            out.write(data[:half])
            out.flush()
            sync(folder, "half")
            out.write(data[half:])
            out.flush()
            sync(folder, "held")
    elif mode == "hold":
        with open(target, "wb") as out:
            out.write(data)
            out.flush()
            sync(folder, "held")
    elif mode == "rename":
        with open(target + ".tmp", "wb") as out:
            out.write(data)
        os.rename(target + ".tmp", target)
    elif mode == "marker":
        with open(target, "wb") as out:
            out.write(data[:-2])
        sync(folder, "marker")
        with open(target, "ab") as out:
            out.write(data[-2:])
    elif mode == "chunks":
        n = int(sys.argv[5])
        step = (len(data) + n - 1) // n
        with open(target, "wb") as out:
            for i in range(0, len(data), step):
                out.write(data[i:i + step])
                out.flush()
                time.sleep(0.3)
    else:
        sys.exit("unknown mode " + mode)


main()
