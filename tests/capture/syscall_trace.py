"""Reads the trace `strace -f -y -o FILE` writes of the real program, for the
tests that check a photo is on the disk before its sender is told so: the
calls in the order the kernel started them, each with the lines at which it
started and returned, the file or socket behind its descriptor (-y), the
names a rename moved, the bytes a write or a send carried.

    strace -f --seccomp-bpf -qq -y -s 40 -e trace=TRACED -o FILE PROGRAM ...
"""
import re
from pathlib import Path

TRACED = "fdatasync,fsync,sync_file_range,rename,renameat,renameat2,link,linkat,sendto,sendmsg,write,writev"
CALL = re.compile(r"^(\d+)\s+(?:(\w+)\((.*)|<\.\.\. (\w+) resumed>(.*))$")
FD_PATH = re.compile(r"^\d+<([^>]*)>")
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')
ESCAPE = re.compile(r'\\(x[0-9a-fA-F]{2}|[0-7]{1,3}|.)')
NAMED_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "v": "\v", "f": "\f"}
SENDS = ("sendto", "sendmsg", "write", "writev")


def unquote(text):
    """The bytes of a string as strace prints it (C escapes, octal or hex)."""
    def one(m):
        e = m.group(1)
        if e[0] == "x":
            return chr(int(e[1:], 16))
        if e[0] in "01234567":
            return chr(int(e, 8))
        return NAMED_ESCAPES.get(e, e)
    return ESCAPE.sub(one, text).encode("latin-1")


class Call:
    def __init__(self, name, pid, args, start):
        self.name, self.pid, self.args, self.start, self.end = name, pid, args, start, None

    def path(self):
        m = FD_PATH.match(self.args)
        return m.group(1) if m else ""

    def renamed_from(self):
        names = QUOTED.findall(self.args) if self.name.startswith("rename") else []
        return names[0] if len(names) >= 2 else ""

    def renamed_to(self):
        """The new name of a rename (absolute: the program renames by full paths)."""
        names = QUOTED.findall(self.args) if self.name.startswith("rename") else []
        return names[-1] if len(names) >= 2 else ""

    def linked_from(self):
        names = QUOTED.findall(self.args) if self.name.startswith("link") else []
        return names[0] if len(names) >= 2 else ""

    def linked_to(self):
        """The new name of a link (a name given that never replaces another)."""
        names = QUOTED.findall(self.args) if self.name.startswith("link") else []
        return names[-1] if len(names) >= 2 else ""

    def data(self):
        """The bytes a write or a send carried (its first buffer, as far as -s shows it)."""
        m = QUOTED.search(self.args) if self.name in SENDS else None
        return unquote(m.group(1)) if m else b""


def read_trace(path):
    """The traced calls in the order the kernel started them, each with the
    line at which it started and the one at which it returned."""
    calls, open_calls = [], {}
    for i, line in enumerate(Path(path).read_text(errors="replace").splitlines()):
        m = CALL.match(line)
        if not m:
            continue
        pid = m.group(1)
        if m.group(2):
            call = Call(m.group(2), pid, m.group(3), i)
            calls.append(call)
            if line.endswith("<unfinished ...>"):
                open_calls[pid] = call
            else:
                call.end = i
        elif pid in open_calls:
            open_calls.pop(pid).end = i
    return calls


def sent(calls, pattern):
    """The calls that sent a buffer matching `pattern`."""
    return [c for c in calls if c.name in SENDS and re.search(pattern, c.args)]


def flushes(calls, path, after, before):
    """The fsync and fdatasync calls of `path` that started after line
    `after` and returned before line `before`."""
    return [c for c in calls if c.name in ("fsync", "fdatasync") and c.path() == path and c.end is not None
            and after < c.start and c.end < before]


def renamed_file_flushed(calls, rename, after, before):
    """The flushes that put the bytes of the file `rename` moved (or linked)
    on the disk before line `before`: of its old name between line `after`
    and the rename, or of its new name after the rename."""
    old, new = (rename.linked_from(), rename.linked_to()) if rename.name.startswith("link") else \
        (rename.renamed_from(), rename.renamed_to())
    return flushes(calls, old, after, rename.start) + flushes(calls, new, rename.end, before)


def excerpt(path, first, last, skip=()):
    """The trace's lines from `first` to `last` (line numbers), less the
    writes into the files in `skip` (a photo's own bytes), at most 120."""
    lines = Path(path).read_text(errors="replace").splitlines()
    shown = [f"{i}: {line}" for i, line in enumerate(lines[max(first, 0):last + 1], start=max(first, 0))
             if not any(re.search(r"^\d+\s+write\(\d+<" + re.escape(p) + ">", line) for p in skip)]
    if len(shown) > 120:
        shown = shown[:60] + [f"... {len(shown) - 120} lines ..."] + shown[-60:]
    return "\n".join(shown)
