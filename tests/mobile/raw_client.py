#!/usr/bin/python3
"""Raw-socket clients of port 9001 for what curl will not send: declared
lengths that lie, chunked bodies, a bare Content-Length over the limit, and a
WebSocket peer that never answers Pings. Prints one JSON object:
{"responses": [{"status", "headers", "body"}...], "closed": bool, ...}.

  raw_client.py [--port P] declare N            headers only, Content-Length N
  raw_client.py [--port P] exact N              N bytes, Content-Length N
  raw_client.py [--port P] lying DECLARED SENT  Content-Length DECLARED, SENT bytes
  raw_client.py [--port P] short DECLARED SENT  SENT < DECLARED bytes, then half-close
  raw_client.py [--port P] chunked TOTAL        TOTAL bytes in 1 MiB chunks
  raw_client.py [--port P] ws_silent            "/ws" upgrade, then reads only
  raw_client.py [--port P] half_head            a header never finished: seconds until closed
  raw_client.py [--port P] half_body DECLARED SENT  a body never finished: seconds until closed
                                                (both counted from before the first byte sent)
  raw_client.py [--port P] trickle FILE PIECES PAUSE_MS
                                                FILE posted as image/jpeg in PIECES pieces,
                                                PAUSE_MS apart (a slow upload), until the
                                                server answers: the answer
  --source ADDR: the local address to connect from (127.0.0.2 ... stand for other hosts)
  raw_client.py [--port P] ws_hostile KIND N    "/ws": one hostile text frame ("nested": N "[",
                                                "big": N bytes), then "mobile:status"; the
                                                replies and whether the socket stayed open
  raw_client.py [--port P] drip DECLARED PAUSE_MS  an upload header (Content-Length DECLARED),
                                                then one byte of body every PAUSE_MS: seconds
                                                until closed, bytes sent, the answer
  raw_client.py [--port P] ws_hold N SECONDS SOURCE...  N "/ws" sockets, spread over the
                                                SOURCE addresses, that never identify and
                                                answer every Ping; each one the server closes
                                                is opened again, for SECONDS. --ready FILE is
                                                written once all N were opened (or after 4 s,
                                                at most half the time). Answers how many
                                                were opened, and how many are open at the end
                                                (in all and per address)
  raw_client.py [--port P] ws_hold_identify N SECONDS SOURCE...  the same, each socket
                                                identifying at once with a made-up device
                                                id: also how many were accepted, the most
                                                accepted and open at once, and how many
                                                accepted ones are open at the end
  raw_client.py [--port P] ws_schedule SEED STEPS SOURCE...  a seeded random schedule of
                                                phones: each step opens a "/ws" socket from
                                                one of the SOURCE addresses and identifies
                                                with one of 12 device ids (so devices come
                                                back, from the same address or another), or
                                                closes one of its sockets. Answers the
                                                accepted sockets still open at the end
                                                ("open": [[address, device id]...]) and the
                                                counts of accepted and refused ones; with
                                                --ready FILE, written there too, the sockets
                                                then held until FILE.release exists
"""
import argparse
import base64
import json
import os
import select
import socket
import sys
import time


def connect(port, source=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=60,
                                 source_address=(source, 0) if source else None)
    return s


def head(length=None, chunked=False, ctype="image/jpeg"):
    lines = ["POST /upload HTTP/1.1", "Host: 127.0.0.1", "Connection: close", f"Content-Type: {ctype}"]
    if length is not None:
        lines.append(f"Content-Length: {length}")
    if chunked:
        lines.append("Transfer-Encoding: chunked")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def send_all(s, data):
    try:
        s.sendall(data)
        return True
    except (BrokenPipeError, ConnectionResetError):
        return False


def body_bytes(n):
    """N bytes that start as a JPEG does, up to its frame header (the route
    checks the signature and the announced size)."""
    head = b"\xff\xd8\xff\xc0\x00\x11\x08\x00\x10\x00\x10\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01"
    block = head + (bytes(range(256)) * 4096)[len(head):]  # 1 MiB
    out = bytearray()
    while len(out) < n:
        out += block[: n - len(out)]
        block = bytes(range(256)) * 4096
    return bytes(out)


def ws_upgrade(s, path="/ws"):
    key = base64.b64encode(os.urandom(16)).decode()
    req = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
    s.sendall(req.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    end = data.find(b"\r\n\r\n")
    return data[:end].decode("latin-1").split("\r\n")[0], data[end + 4:]


def ws_frame(payload, opcode=1):
    """A masked client frame, sent in pieces by the caller."""
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    m = (mask * (n // 4 + 1))[:n]
    return head + mask + bytes(a ^ b for a, b in zip(payload, m)) if n < (1 << 20) else \
        head + mask + (int.from_bytes(payload, "big") ^ int.from_bytes(m, "big")).to_bytes(n, "big")


def ws_frames(data):
    frames = []
    while len(data) >= 2:
        op = data[0] & 0x0F
        n = data[1] & 0x7F
        off = 2
        if n == 126:
            n = int.from_bytes(data[2:4], "big")
            off = 4
        elif n == 127:
            n = int.from_bytes(data[2:10], "big")
            off = 10
        if len(data) < off + n:
            break
        frames.append({"opcode": op, "data": data[off:off + n].decode("utf-8", "replace")})
        data = data[off + n:]
    return frames


def read_all(s, limit=30):
    s.settimeout(limit)
    data = b""
    closed = False
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                closed = True
                break
            data += chunk
    except socket.timeout:
        pass
    except ConnectionResetError:
        closed = True
    return data, closed


def parse_responses(data):
    out = []
    while data:
        end = data.find(b"\r\n\r\n")
        if end < 0:
            break
        lines = data[:end].decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        n = int(headers.get("content-length", "0"))
        body = data[end + 4:end + 4 + n]
        data = data[end + 4 + n:]
        if status == 100:
            continue
        out.append({"status": status, "headers": headers, "body": body.decode("utf-8", "replace")})
    return out


async def ws_hold(port, count, seconds, sources, ready, identify=False):
    """Holders of "/ws": the websockets client answers Pings by itself while
    its connection runs; the greeting and later frames are read and dropped
    (with `identify`, each identifies first with a device id of its own)."""
    import asyncio
    import uuid
    import websockets

    opened = 0
    accepted = 0
    most = 0
    sockets = [None] * count
    identified = [False] * count
    end = time.monotonic() + seconds

    async def hold(i):
        nonlocal opened, accepted, most
        source = sources[i % len(sources)]
        while time.monotonic() < end:
            try:
                ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws", ping_interval=None,
                                              open_timeout=10, close_timeout=1, local_addr=(source, 0))
            except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
                await asyncio.sleep(0.2)
                continue
            opened += 1
            sockets[i] = ws
            try:
                if identify:
                    device = "fake-" + uuid.uuid4().hex
                    await ws.send(json.dumps({"type": "mobile:identify", "payload": {
                        "deviceId": device, "deviceName": device, "model": "X", "os": "Y"}}))
                while True:
                    msg = await ws.recv()
                    if identify and '"mobile:identified"' in msg:
                        identified[i] = True
                        accepted += 1
                        most = max(most, sum(1 for k in range(count) if identified[k]))
            except websockets.ConnectionClosed:
                pass
            sockets[i] = None
            identified[i] = False
            await asyncio.sleep(2.0 if identify else 0.5)  # refused ones come back every 2 s

    tasks = [asyncio.create_task(hold(i)) for i in range(count)]
    settled = time.monotonic() + min(4.0, seconds / 2)  # a server that refuses some never sees them all
    while ready and opened < count and time.monotonic() < settled:
        await asyncio.sleep(0.05)
    if ready:
        open(ready, "w").close()
    await asyncio.sleep(max(0.0, end - time.monotonic()))
    await asyncio.sleep(1.0)  # no more coming back: the last ones closed are seen closed
    open_from = {}
    for i, ws in enumerate(sockets):
        if ws is not None and ws.open:
            open_from[sources[i % len(sources)]] = open_from.get(sources[i % len(sources)], 0) + 1
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    accepted_open = sum(1 for i, ws in enumerate(sockets) if ws is not None and ws.open and identified[i])
    return {"opened": opened, "open_at_end": sum(open_from.values()), "open_from": open_from,
            "accepted": accepted, "most_accepted_at_once": most, "accepted_open_at_end": accepted_open}


async def ws_schedule(port, seed, steps, sources, ready):
    """A seeded random schedule of phones coming, coming back and going. With
    `ready`, the answer is also written there, and the sockets are held
    until READY.release exists."""
    import asyncio
    import random
    import websockets

    rng = random.Random(seed)
    held = []  # [source, device, ws] of accepted sockets
    counts = {"accepted": 0, "refused": 0}
    for _ in range(steps):
        if held and rng.random() < 0.3:
            source, device, ws = held.pop(rng.randrange(len(held)))
            await ws.close()
            continue
        source, device = rng.choice(sources), "d%d" % rng.randrange(12)
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws", ping_interval=None, open_timeout=10,
                                      close_timeout=1, local_addr=(source, 0))
        await asyncio.wait_for(ws.recv(), 10)  # the greeting
        await ws.send(json.dumps({"type": "mobile:identify", "payload": {
            "deviceId": device, "deviceName": device, "model": "X", "os": "Y"}}))
        answer = json.loads(await asyncio.wait_for(ws.recv(), 10))
        if answer["type"] == "mobile:identified":
            counts["accepted"] += 1
            held.append([source, device, ws])
        else:
            counts["refused"] += 1
            await ws.close()
    await asyncio.sleep(0.5)  # the sockets the server closed are seen closed
    still = []
    for source, device, ws in held:
        try:
            await asyncio.wait_for(await ws.ping(), 2)
            still.append([source, device])
        except (websockets.ConnectionClosed, asyncio.TimeoutError):
            pass
    out = dict(counts, open=still)
    if ready:
        with open(ready + ".part", "w") as f:
            json.dump(out, f)
        os.rename(ready + ".part", ready)
        while not os.path.exists(ready + ".release"):
            await asyncio.sleep(0.02)
    for _, _, ws in held:
        await ws.close()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=9001)
    ap.add_argument("--source")
    ap.add_argument("--ready")
    ap.add_argument("mode")
    ap.add_argument("args", nargs="*")
    a = ap.parse_args()
    if a.mode in ("ws_hold", "ws_hold_identify"):
        import asyncio
        count, seconds = int(a.args[0]), float(a.args[1])
        print(json.dumps(asyncio.run(ws_hold(a.port, count, seconds, a.args[2:], a.ready,
                                             a.mode == "ws_hold_identify"))))
        return
    if a.mode == "ws_schedule":
        import asyncio
        print(json.dumps(asyncio.run(ws_schedule(a.port, int(a.args[0]), int(a.args[1]), a.args[2:], a.ready))))
        return
    a.args = [int(x) if x.isdigit() else x for x in a.args]
    s = connect(a.port, a.source)
    result = {}
    if a.mode == "declare":
        send_all(s, head(a.args[0]))
        s.shutdown(socket.SHUT_WR)
    elif a.mode == "exact":
        n = a.args[0]
        send_all(s, head(n) + body_bytes(n))
    elif a.mode == "lying":
        declared, sent = a.args
        send_all(s, head(declared) + body_bytes(sent))
    elif a.mode == "short":
        declared, sent = a.args
        send_all(s, head(declared) + body_bytes(sent))
        s.shutdown(socket.SHUT_WR)
    elif a.mode == "chunked":
        total = a.args[0]
        ok = send_all(s, head(chunked=True))
        sent = 0
        block = body_bytes(1 << 20)
        while ok and sent < total:
            n = min(len(block), total - sent)
            ok = send_all(s, b"%x\r\n" % n + block[:n] + b"\r\n")
            sent += n
        if ok:
            send_all(s, b"0\r\n\r\n")
        result["sent_all"] = ok
    elif a.mode == "trickle":
        with open(a.args[0], "rb") as f:
            data = f.read()
        pieces, pause = a.args[1], a.args[2] / 1000.0
        start = time.monotonic()
        ok = send_all(s, head(len(data)))
        step = -(-len(data) // pieces)
        for i in range(0, len(data), step):
            if not ok:
                break
            if i:
                time.sleep(pause)
            if select.select([s], [], [], 0)[0]:
                break  # answered (or closed) before the whole body: stop sending
            ok = send_all(s, data[i:i + step])
        result["sent_all"] = ok
        answer, closed = read_all(s, limit=60)
        result["seconds"] = time.monotonic() - start
        result["responses"] = parse_responses(answer)
        print(json.dumps(result))
        return
    elif a.mode == "drip":
        declared, pause = a.args[0], a.args[1] / 1000.0
        start = time.monotonic()
        ok = send_all(s, head(declared))
        body = body_bytes(declared)
        sent = 0
        s.setblocking(False)
        data = b""
        closed = False
        while ok and sent < declared:
            ok = send_all(s, body[sent:sent + 1])
            sent += 1 if ok else 0
            deadline = time.monotonic() + pause
            while ok and time.monotonic() < deadline:
                try:
                    chunk = s.recv(65536)
                except BlockingIOError:
                    time.sleep(0.01)
                    continue
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    closed = True
                    ok = False
                    break
                data += chunk
        s.setblocking(True)
        if not closed:
            more, closed = read_all(s, limit=5)
            data += more
        result["closed"] = closed
        result["seconds"] = time.monotonic() - start
        result["sent"] = sent
        result["responses"] = parse_responses(data)
        print(json.dumps(result))
        return
    elif a.mode in ("half_head", "half_body"):
        start = time.monotonic()
        if a.mode == "half_head":
            send_all(s, b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-")
        else:
            send_all(s, head(a.args[0]) + body_bytes(a.args[1]))
        data, closed = read_all(s, limit=120)
        result["closed"] = closed
        result["seconds"] = time.monotonic() - start
        result["responses"] = parse_responses(data)
        print(json.dumps(result))
        return
    elif a.mode == "ws_hostile":
        kind = sys.argv[sys.argv.index("ws_hostile") + 1]
        n = int(sys.argv[sys.argv.index("ws_hostile") + 2])
        result["upgrade"], rest = ws_upgrade(s)
        payload = b"[" * n if kind == "nested" else b'{"type":"mobile:status","pad":"' + b"x" * n + b'"}'
        frame = ws_frame(payload)
        for i in range(0, len(frame), 1 << 20):
            send_all(s, frame[i:i + (1 << 20)])
        send_all(s, ws_frame(b'{"type":"mobile:status"}'))
        start = time.monotonic()
        s.settimeout(30)
        data = rest
        while True:
            frames = ws_frames(data)
            if any('"mobile:status"' in f["data"] for f in frames) or any(f["opcode"] == 8 for f in frames):
                break
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
        result["frames"] = ws_frames(data)
        result["status_reply"] = any('"mobile:status"' in f["data"] for f in result["frames"])
        result["seconds"] = time.monotonic() - start
        print(json.dumps(result))
        return
    elif a.mode == "ws_silent":
        key = base64.b64encode(os.urandom(16)).decode()
        req = ("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        s.sendall(req.encode())
        start = time.monotonic()
        data, closed = read_all(s, limit=60)
        end = data.find(b"\r\n\r\n")
        result["upgrade"] = data[:end].decode("latin-1").split("\r\n")[0]
        frames = []
        rest = data[end + 4:]
        while len(rest) >= 2:
            op = rest[0] & 0x0F
            n = rest[1] & 0x7F
            off = 2
            if n == 126:
                n = int.from_bytes(rest[2:4], "big")
                off = 4
            elif n == 127:
                n = int.from_bytes(rest[2:10], "big")
                off = 10
            frames.append({"opcode": op, "data": rest[off:off + n].decode("utf-8", "replace")})
            rest = rest[off + n:]
        result["frames"] = frames
        result["closed"] = closed
        result["seconds"] = time.monotonic() - start
        print(json.dumps(result))
        return
    data, closed = read_all(s)
    result["responses"] = parse_responses(data)
    result["closed"] = closed
    print(json.dumps(result))


if __name__ == "__main__":
    main()
