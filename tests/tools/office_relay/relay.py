#!/usr/bin/env python3
"""A stand-in for the central service's relay, on loopback, plain ws://.

The desktop's relay tunnel opens one WebSocket per local connection, at
"/client?receiver_id=…" (sync) or "/envoi" (case pick-up), and then carries
raw bytes in binary messages. This double accepts the upgrade and bridges the
bytes to a TCP target (the office-server double: TLS runs end to end through
it), echoes them, refuses the upgrade, or never answers it.

    relay.py [PLAN_JSON]          prints "PORT <n>" once listening

Plan keys:
  mode      "bridge" (default), "echo", "refuse", "silent"
  target    "host:port" for bridge
  prelude   echo: messages sent first, each {"text": "…"} or {"binary_size": N}
  status    refuse: HTTP status (default 403)
  body      refuse: body text (default none)
  aliases   envoi sessions: {"<alias>": "host:port"}; the header X-Ostrel-Envoi
            picks the target, an unknown alias is refused with 404
            {"error": "code_invalide"}

Control, by plain GET on the same port:
  /_log            JSON list of the sessions: path, headers, pings, close code,
                   bytes received
  /_plan?json=…    replaces the plan (URL-encoded JSON) for later sessions
"""
import asyncio
import http
import json
import sys
import urllib.parse

import websockets
import websockets.legacy.server as legacy

PLAN = {"mode": "bridge"}
SESSIONS = []
TRACKED_HEADERS = ("Authorization", "X-Ostrel-Device", "X-Ostrel-Envoi", "Host")
# Bridged bytes go in pieces of up to this size, and the send buffer holds as
# much before the relay waits: fewer, larger messages cost less per byte here.
PIECE = 256 * 1024


class RecordingProtocol(legacy.WebSocketServerProtocol):
    """Records each session and counts the client's pings (the library
    answers them with pongs)."""

    record = None

    async def pong(self, data=b""):
        if self.record is not None:
            self.record["pings"] += 1
        await super().pong(data)

    async def process_request(self, path, headers):
        answer = await control_or_plan(path, headers)
        if isinstance(answer, dict):
            self.record = answer
            return None
        return answer


async def control_or_plan(path, headers):
    if path == "/_log":
        return http.HTTPStatus.OK, [("Content-Type", "application/json")], json.dumps(SESSIONS).encode()
    if path.startswith("/_plan?"):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
        PLAN.clear()
        PLAN.update(json.loads(query["json"][0]))
        return http.HTTPStatus.OK, [], b"ok"
    record = {
        "path": path,
        "headers": {h: headers.get(h) for h in TRACKED_HEADERS if headers.get(h) is not None},
        "pings": 0,
        "close_code": None,
        "bytes": 0,
        "accepted": False,
    }
    SESSIONS.append(record)
    mode = PLAN.get("mode", "bridge")
    if mode == "silent":
        await asyncio.sleep(3600)
    if mode == "refuse":
        body = PLAN.get("body")
        extra = [("Content-Type", "application/json")] if body else []
        return http.HTTPStatus(PLAN.get("status", 403)), extra, (body or "").encode()
    aliases = PLAN.get("aliases")
    if aliases is not None and urllib.parse.urlsplit(path).path == "/envoi":
        target = aliases.get(headers.get("X-Ostrel-Envoi") or "")
        if target is None:
            body = json.dumps({"error": "code_invalide"}).encode()
            return http.HTTPStatus.NOT_FOUND, [("Content-Type", "application/json")], body
        record["target"] = target
    record["accepted"] = True
    return record


async def bridge(websocket, record):
    host, port = record.get("target", PLAN.get("target", "")).rsplit(":", 1)
    reader, writer = await asyncio.open_connection(host, int(port), limit=PIECE)

    async def up():
        async for message in websocket:
            if isinstance(message, bytes):
                record["bytes"] += len(message)
                writer.write(message)
                await writer.drain()

    async def down():
        while True:
            data = await reader.read(PIECE)
            if not data:
                break
            await websocket.send(data)

    tasks = [asyncio.ensure_future(up()), asyncio.ensure_future(down())]
    await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    for t in tasks:
        t.cancel()
    writer.close()
    await websocket.close()


async def echo(websocket, record):
    for message in PLAN.get("prelude", []):
        if "text" in message:
            await websocket.send(message["text"])
        else:
            await websocket.send(b"r" * message["binary_size"])
    async for message in websocket:
        if isinstance(message, bytes):
            record["bytes"] += len(message)
            await websocket.send(message)


async def handler(websocket, path):
    record = websocket.record
    try:
        if PLAN.get("mode") == "echo":
            await echo(websocket, record)
        else:
            await bridge(websocket, record)
    except (websockets.ConnectionClosed, ConnectionError, OSError):
        pass
    finally:
        await websocket.wait_closed()
        record["close_code"] = websocket.close_code


async def main():
    if len(sys.argv) > 1:
        PLAN.update(json.loads(sys.argv[1]))
    server = await websockets.serve(
        handler,
        "127.0.0.1",
        0,
        create_protocol=RecordingProtocol,
        max_size=None,
        ping_interval=None,
        write_limit=PIECE,
    )
    port = server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
