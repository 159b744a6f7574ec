#!/usr/bin/python3
"""A viewing device (tablet) for the tests: it speaks the viewer wire format
of port 9001 ("/remote/ws" with its hello, the photo, thumbnail and outbox
file routes) and is driven one JSON line at a time on standard input, one
JSON answer line per request on standard output.

Requests ("id" is echoed back):
  {"op": "connect", "name": "a", "token": T, "via": "header"|"query", "hello": {...}|null,
   "first": "text"|"ping"|null}         open a socket; send the hello (or a Ping, or nothing)
  {"op": "recv", "name": "a", "timeout": s}  next message: {"kind": "text", "text": ...} or
                                          {"kind": "closed", "code": ...} or {"kind": "timeout"}
  {"op": "send", "name": "a", "text": ...}
  {"op": "close", "name": "a"}
  {"op": "get", "path": "/remote/...", "headers": {...}}  -> {"status", "headers", "body_b64"}
  {"op": "inbox", "name": "a", "timeout": s} the inbox loop: for each "outbox"
      announcement, fetch every file, check its size and SHA-256, and ack it
      ("outbox:saved", or "outbox:failed" with reason "hash" on a mismatch);
      answers what was received once `timeout` passes without a message.
  {"op": "scan", "image": PATH}          the pairing code as the camera reads it (zbarimg on a
      screenshot): {"qr": {...}} for the first code that is a viewer pairing, else {"qr": null, "read": [...]}
"""
import asyncio
import base64
import hashlib
import http.client
import json
import os
import subprocess
import sys

import websockets

HOST = "127.0.0.1"
PORT = 9001
sockets = {}


def http_get(path, headers):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=60)
    conn.request("GET", path, headers=headers or {})
    r = conn.getresponse()
    body = r.read()
    out = {"status": r.status, "headers": {k.lower(): v for k, v in r.getheaders()},
           "body_b64": base64.b64encode(body).decode()}
    conn.close()
    return out


async def recv(ws, timeout):
    try:
        msg = await asyncio.wait_for(ws.recv(), timeout)
        if isinstance(msg, bytes):
            return {"kind": "binary"}
        return {"kind": "text", "text": msg}
    except asyncio.TimeoutError:
        return {"kind": "timeout"}
    except websockets.ConnectionClosed as e:
        return {"kind": "closed", "code": e.code}


async def inbox_loop(ws, token, timeout):
    batches = []
    while True:
        m = await recv(ws, timeout)
        if m["kind"] != "text":
            return {"batches": batches, "end": m["kind"]}
        msg = json.loads(m["text"])
        if msg.get("type") != "outbox":
            batches.append({"other": msg})
            continue
        p = msg["payload"]
        got = []
        for f in p["files"]:
            r = await asyncio.get_running_loop().run_in_executor(
                None, http_get, f"/remote/outbox/{p['batchId']}/{f['id']}", {"x-ostrel-token": token})
            body = base64.b64decode(r["body_b64"])
            ok = r["status"] == 200 and len(body) == f["size"] and hashlib.sha256(body).hexdigest() == f["sha256"]
            got.append({"id": f["id"], "name": f["name"], "status": r["status"], "ok": ok,
                        "type": r["headers"].get("content-type")})
            ack = {"type": "outbox:saved" if ok else "outbox:failed",
                   "payload": {"batchId": p["batchId"], "fileId": f["id"]}}
            if not ok:
                ack["payload"]["reason"] = "hash"
            await ws.send(json.dumps(ack))
        batches.append({"batchId": p["batchId"], "from": p["from"], "files": got})


def scan(image):
    out = subprocess.run(["zbarimg", "-q", "--raw", image], capture_output=True, text=True).stdout
    read = out.splitlines()
    for line in read:
        try:
            code = json.loads(line)
        except ValueError:
            continue
        if isinstance(code, dict) and code.get("ostrel") == "remote" and isinstance(code.get("t"), str):
            return {"qr": code}
    return {"qr": None, "read": read}


async def handle(req):
    op = req["op"]
    if op == "scan":
        return scan(req["image"])
    if op == "connect":
        token = req.get("token")
        path = "/remote/ws"
        headers = {}
        if token is not None:
            if req.get("via", "header") == "header":
                headers["x-ostrel-token"] = token
            else:
                path += "?t=" + token
        try:
            ws = await websockets.connect(f"ws://{HOST}:{PORT}{path}", extra_headers=headers,
                                          ping_interval=None, max_size=None)
        except websockets.InvalidStatusCode as e:
            return {"refused": e.status_code}
        sockets[req["name"]] = ws
        first = req.get("first", "text")
        if first == "ping":
            await ws.ping()
        elif req.get("hello") is not None:
            await ws.send(json.dumps({"type": "hello", "payload": req["hello"]}))
        elif req.get("raw") is not None:
            await ws.send(req["raw"])
        return {"connected": True}
    if op == "recv":
        return await recv(sockets[req["name"]], req.get("timeout", 10))
    if op == "send":
        await sockets[req["name"]].send(req["text"])
        return {}
    if op == "close":
        await sockets[req["name"]].close()
        return {}
    if op == "get":
        return await asyncio.get_running_loop().run_in_executor(None, http_get, req["path"], req.get("headers"))
    if op == "inbox":
        return await inbox_loop(sockets[req["name"]], req["token"], req.get("timeout", 3))
    return {"error": "unknown op"}


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            # Open sockets are dropped as they are: a closing handshake
            # would wait for the server; the server sees the stream end.
            sys.stdout.flush()
            os._exit(0)
        req = json.loads(line)
        try:
            out = await handle(req)
        except Exception as e:  # reported to the test, which fails on it
            out = {"error": repr(e)}
        out["id"] = req.get("id")
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()


asyncio.run(main())
