#!/usr/bin/python3
"""A capture phone on the workstation's port 9001, speaking the wire format:
the WebSocket "/ws" (greeting, "mobile:identify", "mobile:status",
acknowledgements, notices) and uploads on POST "/upload" over one keep-alive
HTTP connection.

As a program it plays a script of steps (JSON list, file or "-") and prints
one JSON object: {"steps": [result per step]}. Steps:

  {"op": "connect", "path": "/ws"}          open the socket
  {"op": "recv", "timeout": 10}            next text frame, parsed  -> {"msg": …}
  {"op": "recv_until", "type": "photo:ingested", "timeout": 10}
                                           skips other frames       -> {"msg": …, "skipped": [...]}
  {"op": "send", "text": "…"}              a raw text frame
  {"op": "identify", "deviceId": …, "deviceName": …, "model": …, "os": …, "features": [...]}
  {"op": "status"}                         sends "mobile:status"
  {"op": "ping", "data": "abc"}            a Ping; waits for its Pong -> {"pong": true}
  {"op": "closed", "timeout": 10}          waits for the end          -> {"code": …, "reason": …}
  {"op": "close"}                          closes from the phone
  {"op": "upload", "file": PATH, "form": "multipart"|"base64"|"raw",
   "name": "IMG 1.jpg", "content_type": "…"}  -> {"status": …, "body": …, "seconds": …}
  {"op": "sync", "name": "x"}              writes SYNC/x.reached, waits for SYNC/x.release

Options: --host, --port (9001), --sync DIR, --source ADDR (the local address
both the socket and the uploads connect from).

As a module, `IdentifiedPhone` keeps a phone's socket open and identified in
a thread of its own (uploads are taken only from such a phone's address),
and `Uploader` posts from the same address.
"""
import argparse
import asyncio
import base64
import http.client
import json
import os
import sys
import threading
import uuid

import websockets


def multipart_body(name, data, boundary, as_base64=False):
    content = base64.b64encode(data) if as_base64 else data
    head = (f"--{boundary}\r\n"
            f"Content-Disposition: form-data; name=\"photo\"; filename=\"{name}\"\r\n"
            f"Content-Type: image/jpeg\r\n\r\n").encode()
    return head + content + f"\r\n--{boundary}--\r\n".encode()


class Uploader:
    """POST "/upload" over one keep-alive connection."""

    def __init__(self, host, port, timeout=120, source=None):
        self.host, self.port, self.timeout = host, port, timeout
        self.source = (source, 0) if source else None
        self.conn = None

    def post(self, body, content_type):
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout,
                                                       source_address=self.source)
            try:
                headers = {"Content-Type": content_type} if content_type else {}
                self.conn.request("POST", "/upload", body=body, headers=headers)
                resp = self.conn.getresponse()
                text = resp.read()
                if resp.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return resp.status, text
            except (ConnectionError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
                if attempt == 1:
                    raise

    def upload_file(self, path, form="multipart", name=None, content_type=None):
        with open(path, "rb") as f:
            data = f.read()
        name = name if name is not None else os.path.basename(path)
        if form == "raw":
            return self.post(data, content_type or "image/jpeg")
        boundary = "----ostrelphone" + uuid.uuid4().hex
        body = multipart_body(name, data, boundary, as_base64=(form == "base64"))
        return self.post(body, content_type or f"multipart/form-data; boundary={boundary}")


class IdentifiedPhone:
    """A phone whose "/ws" socket is open and identified as `device_id`, from
    `source`, until close() or until the server closes it; the socket
    answers the server's Pings by itself.
    Raises RuntimeError when the server does not accept it."""

    def __init__(self, device_id, host="127.0.0.1", port=9001, source=None, timeout=20):
        self.device_id = device_id
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._error = None
        self._stop = None
        self._thread = threading.Thread(target=self._loop.run_until_complete,
                                        args=(self._run(host, port, source, timeout),), daemon=True)
        self._thread.start()
        self._ready.wait(timeout + 5)
        if self._error or not self._ready.is_set():
            self.close()
            raise RuntimeError(f"phone {device_id} not identified: {self._error or 'timeout'}")

    async def _run(self, host, port, source, timeout):
        self._stop = asyncio.Event()
        local = {"local_addr": (source, 0)} if source else {}
        try:
            async with websockets.connect(f"ws://{host}:{port}/ws", ping_interval=None, max_size=None,
                                          open_timeout=timeout, **local) as ws:
                await asyncio.wait_for(ws.recv(), timeout)  # the greeting
                await ws.send(json.dumps({"type": "mobile:identify", "payload": {
                    "deviceId": self.device_id, "deviceName": self.device_id, "model": "Simulator",
                    "os": "Android 15"}}))
                answer = json.loads(await asyncio.wait_for(ws.recv(), timeout))
                if answer.get("type") != "mobile:identified":
                    self._error = json.dumps(answer)
                    return
                self._ready.set()
                # Until close(), or until the server ends the socket.
                reader = asyncio.ensure_future(self._drain(ws))
                stop = asyncio.ensure_future(self._stop.wait())
                await asyncio.wait([reader, stop], return_when=asyncio.FIRST_COMPLETED)
                reader.cancel()
                stop.cancel()
        except Exception as e:  # noqa: BLE001 - reported to the caller
            self._error = f"{type(e).__name__}: {e}"
        finally:
            self._ready.set()

    @staticmethod
    async def _drain(ws):
        try:
            async for _ in ws:
                pass
        except websockets.ConnectionClosed:
            pass

    def close(self):
        if self._stop is not None and self._thread.is_alive():
            self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)


async def play(args, steps):
    results = []
    ws = None
    uploader = Uploader(args.host, args.port, source=args.source)
    local = {"local_addr": (args.source, 0)} if args.source else {}
    for step in steps:
        op = step["op"]
        r = {"op": op}
        try:
            if op == "connect":
                ws = await websockets.connect(f"ws://{args.host}:{args.port}{step.get('path', '/ws')}",
                                              ping_interval=None, max_size=None, open_timeout=20, **local)
            elif op == "recv":
                text = await asyncio.wait_for(ws.recv(), step.get("timeout", 10))
                r["msg"] = json.loads(text)
            elif op == "recv_until":
                skipped = []
                while True:
                    msg = json.loads(await asyncio.wait_for(ws.recv(), step.get("timeout", 10)))
                    if msg.get("type") == step["type"]:
                        r["msg"] = msg
                        break
                    skipped.append(msg)
                r["skipped"] = skipped
            elif op == "send":
                await ws.send(step["text"])
            elif op == "identify":
                payload = {k: step[k] for k in ("deviceId", "deviceName", "model", "os", "features") if k in step}
                await ws.send(json.dumps({"type": "mobile:identify", "payload": payload}))
            elif op == "status":
                await ws.send(json.dumps({"type": "mobile:status"}))
            elif op == "ping":
                waiter = await ws.ping(step.get("data", "").encode())
                await asyncio.wait_for(waiter, step.get("timeout", 10))
                r["pong"] = True
            elif op == "closed":
                try:
                    while True:
                        msg = await asyncio.wait_for(ws.recv(), step.get("timeout", 10))
                        r.setdefault("frames", []).append(json.loads(msg))
                except websockets.ConnectionClosed as e:
                    r["code"] = e.rcvd.code if e.rcvd else None
                    r["reason"] = e.rcvd.reason if e.rcvd else None
            elif op == "close":
                await ws.close()
            elif op == "upload":
                start = asyncio.get_running_loop().time()
                status, body = await asyncio.get_running_loop().run_in_executor(
                    None, uploader.upload_file, step["file"], step.get("form", "multipart"), step.get("name"),
                    step.get("content_type"))
                r["status"] = status
                r["seconds"] = asyncio.get_running_loop().time() - start
                r["body"] = json.loads(body) if body.startswith(b"{") else body.decode("utf-8", "replace")
            elif op == "sync":
                open(os.path.join(args.sync, step["name"] + ".reached"), "w").close()
                release = os.path.join(args.sync, step["name"] + ".release")
                while not os.path.exists(release):
                    await asyncio.sleep(0.02)
            else:
                r["error"] = f"unknown op {op}"
        except asyncio.TimeoutError:
            r["error"] = "timeout"
        except websockets.ConnectionClosed as e:
            r["error"] = "closed"
            r["code"] = e.rcvd.code if e.rcvd else None
        except Exception as e:  # noqa: BLE001 - reported to the test
            r["error"] = f"{type(e).__name__}: {e}"
        results.append(r)
    if ws is not None:
        await ws.close()
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("script")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=9001)
    ap.add_argument("--sync", default=".")
    ap.add_argument("--source")
    args = ap.parse_args()
    text = sys.stdin.read() if args.script == "-" else open(args.script).read()
    results = asyncio.run(play(args, json.loads(text)))
    print(json.dumps({"steps": results}))


if __name__ == "__main__":
    main()
