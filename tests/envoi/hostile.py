#!/usr/bin/env python3
"""Makes hostile variants of a case package for the reader tests.

hostile.py KIND SOURCE.ostrel OUT.ostrel
Each variant starts from the entries of SOURCE (read with zipfile) and
breaks one thing the way a crafted or damaged file would."""
import struct
import sys
import zipfile
import zlib


def entries(path):
    with zipfile.ZipFile(path) as z:
        return [(i.filename, z.read(i.filename)) for i in z.infolist()]


def write(out, items, method=zipfile.ZIP_STORED):
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in items:
            z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data)


def main():
    kind, src, out = sys.argv[1:4]
    items = entries(src)
    if kind == "traversal":
        # Foreign entries with hostile names beside the real ones.
        write(out, items + [("../evil.txt", b"x"), ("/tmp/evil-abs.txt", b"x"),
                            ("originaux/../../evil", b"x")])
    elif kind == "twice":
        # The manifest named twice: the second one says another case.
        import warnings
        warnings.simplefilter("ignore")
        other = items[0][1].replace(b'"casId"', b'"autre"', 1)
        write(out, items + [("envoi.json", other)])
    elif kind == "bad-crc":
        write(out, items)
        data = bytearray(open(out, "rb").read())
        # Flip one byte of the first original's data (its CRC no longer fits).
        name = next(n for n, _ in items if n.startswith("originaux/")).encode()
        at = data.index(name) + len(name)
        data[at + 10] ^= 0xFF
        open(out, "wb").write(bytes(data))
    elif kind == "bad-crc-manifest":
        write(out, items)
        data = bytearray(open(out, "rb").read())
        # One letter of a value: the JSON still reads, only the CRC fails.
        at = data.index(b'"appli": "') + len(b'"appli": "')
        data[at] = ord("9") if data[at] != ord("9") else ord("8")
        open(out, "wb").write(bytes(data))
    elif kind == "size-past-end":
        write(out, items)
        data = bytearray(open(out, "rb").read())
        # Every central-directory size made huge.
        pos = 0
        while True:
            pos = data.find(b"PK\x01\x02", pos)
            if pos < 0:
                break
            struct.pack_into("<II", data, pos + 20, 0x7FFFFFFF, 0x7FFFFFFF)
            pos += 4
        open(out, "wb").write(bytes(data))
    elif kind == "bomb":
        # 1 GiB of zeros deflated under the rows' name and an original's.
        with zipfile.ZipFile(out, "w", compresslevel=1) as z:
            for name, data in items:
                if name == "lignes.jsonl" or name.startswith("originaux/"):
                    info = zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0))
                    info.compress_type = zipfile.ZIP_DEFLATED
                    with z.open(info, "w", force_zip64=True) as w:
                        block = bytes(1 << 20)
                        for _ in range(1024):
                            w.write(block)
                else:
                    z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data)
    elif kind == "altered-original":
        # An original's bytes changed and the archive rebuilt (CRC valid).
        out_items = []
        for name, data in items:
            if name.startswith("originaux/"):
                data = data[:-1] + bytes([data[-1] ^ 1])
            out_items.append((name, data))
        write(out, out_items)
    elif kind == "missing-original":
        write(out, [(n, d) for n, d in items if not n.startswith("originaux/")])
    elif kind == "encrypted":
        write(out, items)
        data = bytearray(open(out, "rb").read())
        for sig in (b"PK\x03\x04", b"PK\x01\x02"):
            pos = 0
            while True:
                pos = data.find(sig, pos)
                if pos < 0:
                    break
                off = 6 if sig == b"PK\x03\x04" else 8
                struct.pack_into("<H", data, pos + off, 1)
                pos += 4
        open(out, "wb").write(bytes(data))
    elif kind in ("big-manifest", "long-title"):
        # The manifest past its bound, or one of its texts past what a title takes.
        import json
        manifest = json.loads(dict(items)["envoi.json"])
        if kind == "big-manifest":
            manifest["ignoree"] = "x" * (70 << 10)
        else:
            manifest["titre"] = "T" * 5000
        write(out, [(n, json.dumps(manifest).encode() if n == "envoi.json" else d) for n, d in items])
    elif kind in ("long-line", "long-notes", "long-id", "many-rows"):
        # The first photo row carrying a text past its field's bound (streamed:
        # the row is never built whole here), or rows past their number.
        import json
        lines = dict(items)["lignes.jsonl"].decode().splitlines()
        at = next(i for i, l in enumerate(lines) if json.loads(l)["table"] == "photos")
        row = json.loads(lines[at])
        column, size = {"long-line": ("notes", 17 << 20), "long-notes": ("notes", 9 << 20),
                        "long-id": ("session_id", 5000), "many-rows": (None, 0)}[kind]
        with zipfile.ZipFile(out, "w") as z:
            for name, data in items:
                info = zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0))
                if name != "lignes.jsonl":
                    z.writestr(info, data)
                    continue
                with z.open(info, "w", force_zip64=True) as w:
                    for i, line in enumerate(lines):
                        if i == at and column:
                            row["contenu"][column] = "\0"
                            head, tail = json.dumps(row, separators=(",", ":")).split('"\\u0000"')
                            w.write(head.encode() + b'"')
                            for k in range(0, size, 1 << 20):
                                w.write(b"a" * min(1 << 20, size - k))
                            w.write(b'"' + tail.encode() + b"\n")
                        else:
                            w.write(line.encode() + b"\n")
                    if kind == "many-rows":
                        extra = b'{"table":"classes","id":"c","updated_at":"u","contenu":{"id":"c"}}\n'
                        w.write(extra * 200001)
    else:
        sys.exit("unknown kind " + kind)


if __name__ == "__main__":
    main()
