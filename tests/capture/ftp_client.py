#!/usr/bin/env python3
"""A scripted FTP client (python3's ftplib) for the capture tests.

usage: ftp_client.py PORT STEPS.json

STEPS.json holds a list of steps; each may name "conn" (default 0), one of
several simultaneous control connections. One JSON list is printed at the
end: per step {"ok": reply or value} or {"err": "text"}.

Every result also carries "t": the seconds the step took.

Steps ("op"):
  connect [encoding] [source]   opens connection "conn" (latin-1 names need encoding "latin-1";
                                source: the local address to connect from)
  login user password
  quit | close                  QUIT, or a plain close of the control socket
  cmd line                      any command, its reply
  mkd/cwd/dele/rmd/size path
  rename from to
  nlst [path] | list [path]
  pasv                          the port of a PASV reply
  stor local remote [rest]      REST (when given) then STOR of the file from byte `rest`
  stor_cut local remote bytes how [sync]
                                sends `bytes` bytes, then ends the data connection:
                                how "close" (a normal end) or "reset" (TCP reset);
                                with sync, waits at that sync point first
  stor_abort local remote bytes sends `bytes` bytes, then ABOR (as ftplib sends it, urgent);
                                the two replies that follow
  appe local remote from        APPE of the file from byte `from` (the rest after a cut)
  stor_checked local remote     STOR, then SIZE, as a camera that checks its upload does: sent
                                again while SIZE does not give the file's size (three sends at
                                most); answers {"sends": n, "size": the last SIZE or null}
  retr remote                   sha256 of what RETR sends
  sync name                     writes SYNC_DIR/name.reached, waits for SYNC_DIR/name.go
  hoard count user password how [stor]
                                `count` connections, one after another, each logging in and
                                taking a passive port (then asking STOR without ever connecting,
                                with stor; with stor "pipelined", NOOP and STOR in one segment
                                just before the close); how "close": each drops its connection
                                at once (TCP reset), "fin": a plain close, "keep": all stay open
                                until "unhoard". Answers the passive ports obtained and the
                                refusals.
  unhoard                       closes the connections "hoard" kept
  logins count user password sources
                                `count` connections that log in and stay (kept as "hoard" keeps
                                them), from the source addresses in turn; answers how many
                                logged in and the refusals
  kept_noop                     NOOP on every connection kept; answers how many answered 200
"""
import ftplib
import hashlib
import json
import os
import socket
import struct
import sys
import time


def wait_go(name):
    folder = os.environ["SYNC_DIR"]
    with open(os.path.join(folder, name + ".reached"), "w"):
        pass
    go = os.path.join(folder, name + ".go")
    deadline = time.monotonic() + 120
    while not os.path.exists(go):
        if time.monotonic() > deadline:
            raise RuntimeError("sync point %s never released" % name)
        time.sleep(0.02)


def stor(ftp, local, remote, rest=None, cut=None, how="close", sync=None):
    with open(local, "rb") as f:
        data = f.read()
    start = rest or 0
    if rest is not None:
        ftp.sendcmd("REST %d" % rest)
    conn = ftp.transfercmd("STOR " + remote)
    end = len(data) if cut is None else start + cut
    conn.sendall(data[start:end])
    if sync:
        wait_go(sync)
    if how == "reset":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()
    return ftp.voidresp() if how != "reset" else ftp.getresp()


def stor_checked(ftp, local, remote):
    want = os.path.getsize(local)
    sends, size = 0, None
    while sends < 3:
        stor(ftp, local, remote)
        sends += 1
        try:
            size = ftp.size(remote)
        except ftplib.error_perm:
            size = None
        if size == want:
            break
    return {"sends": sends, "size": size}


def stor_abort(ftp, local, remote, count):
    with open(local, "rb") as f:
        data = f.read()
    conn = ftp.transfercmd("STOR " + remote)
    conn.sendall(data[:count])
    first = ftp.abort()  # ABOR with MSG_OOB, as ftplib sends it
    second = ftp.getresp()
    conn.close()
    return [first, second]


def appe(ftp, local, remote, start):
    with open(local, "rb") as f:
        data = f.read()
    conn = ftp.transfercmd("APPE " + remote)
    conn.sendall(data[start:])
    conn.close()
    return ftp.voidresp()


def hoard(port, step, kept):
    ports, refused = [], []
    for _ in range(step["count"]):
        ftp = ftplib.FTP()
        try:
            ftp.connect("127.0.0.1", port, timeout=60)
            ftp.login(step["user"], step["password"])
            ports.append(ftp.makepasv()[1])
            if step.get("stor") == "pipelined":
                ftp.sock.sendall(b"NOOP\r\nSTOR hoarded.jpg\r\n")
            elif step.get("stor"):
                ftp.putcmd("STOR hoarded.jpg")
        except ftplib.Error as e:
            refused.append(str(e))
            ftp.close()
            continue
        if step["how"] == "close":
            ftp.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            ftp.close()
        elif step["how"] == "fin":
            ftp.close()
        else:
            kept.append(ftp)
    return {"ports": ports, "refused": refused}


def logins(port, step, kept):
    done, refused = 0, []
    sources = step["sources"]
    for i in range(step["count"]):
        ftp = ftplib.FTP()
        try:
            ftp.connect("127.0.0.1", port, timeout=60, source_address=(sources[i % len(sources)], 0))
            ftp.login(step["user"], step["password"])
        except (ftplib.Error, OSError, EOFError) as e:
            refused.append(str(e))
            ftp.close()
            continue
        kept.append(ftp)
        done += 1
    return {"logged_in": done, "refused": refused}


def kept_noop(kept):
    answered = 0
    for ftp in kept:
        try:
            if ftp.sendcmd("NOOP").startswith("200"):
                answered += 1
        except (ftplib.Error, OSError, EOFError):
            pass
    return answered


def run(port, steps):
    conns = {}
    kept = []
    out = []
    for step in steps:
        op = step["op"]
        n = step.get("conn", 0)
        started = time.monotonic()
        try:
            if op == "connect":
                ftp = ftplib.FTP()
                ftp.encoding = step.get("encoding", "utf-8")
                source = (step["source"], 0) if "source" in step else None
                ftp.connect(step.get("host", "127.0.0.1"), port, timeout=60, source_address=source)
                conns[n] = ftp
                out.append({"ok": ftp.welcome})
                continue
            if op == "hoard":
                out.append({"ok": hoard(port, step, kept)})
                continue
            if op == "sync":
                wait_go(step["name"])
                out.append({"ok": step["name"]})
                continue
            if op == "logins":
                out.append({"ok": logins(port, step, kept)})
                continue
            if op == "kept_noop":
                out.append({"ok": kept_noop(kept)})
                continue
            if op == "unhoard":
                for ftp in kept:
                    ftp.close()
                out.append({"ok": len(kept)})
                kept.clear()
                continue
            ftp = conns[n]
            if op == "login":
                out.append({"ok": ftp.login(step["user"], step["password"])})
            elif op == "quit":
                out.append({"ok": ftp.quit()})
            elif op == "close":
                ftp.close()
                out.append({"ok": "closed"})
            elif op == "cmd":
                out.append({"ok": ftp.sendcmd(step["line"])})
            elif op in ("mkd", "cwd", "dele", "rmd", "size"):
                fn = {"mkd": ftp.mkd, "cwd": ftp.cwd, "dele": ftp.delete, "rmd": ftp.rmd, "size": ftp.size}[op]
                out.append({"ok": fn(step["path"])})
            elif op == "rename":
                out.append({"ok": ftp.rename(step["from"], step["to"])})
            elif op == "nlst":
                out.append({"ok": ftp.nlst(*([step["path"]] if "path" in step else []))})
            elif op == "list":
                lines = []
                ftp.retrlines("LIST" + (" " + step["path"] if "path" in step else ""), lines.append)
                out.append({"ok": lines})
            elif op == "pasv":
                out.append({"ok": ftp.makepasv()[1]})
            elif op == "stor":
                out.append({"ok": stor(ftp, step["local"], step["remote"], step.get("rest"))})
            elif op == "stor_cut":
                out.append({"ok": stor(ftp, step["local"], step["remote"], step.get("rest"), step["bytes"],
                                       step["how"], step.get("sync"))})
            elif op == "stor_checked":
                out.append({"ok": stor_checked(ftp, step["local"], step["remote"])})
            elif op == "appe":
                out.append({"ok": appe(ftp, step["local"], step["remote"], step["from"])})
            elif op == "stor_abort":
                out.append({"ok": stor_abort(ftp, step["local"], step["remote"], step["bytes"])})
            elif op == "retr":
                h = hashlib.sha256()
                ftp.retrbinary("RETR " + step["remote"], h.update)
                out.append({"ok": h.hexdigest()})
            else:
                out.append({"err": "unknown op " + op})
        except (ftplib.Error, OSError, EOFError, RuntimeError) as e:
            out.append({"err": str(e)})
        finally:
            out[-1]["t"] = round(time.monotonic() - started, 3)
    for ftp in list(conns.values()) + kept:
        try:
            ftp.close()
        except OSError:
            pass
    return out


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as f:
        steps = json.load(f)
    print(json.dumps(run(port, steps), ensure_ascii=False))


if __name__ == "__main__":
    main()
