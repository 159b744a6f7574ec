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
"""
import argparse
import base64
import json
import os
import socket
import sys
import time


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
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
    block = bytes(range(256)) * 4096  # 1 MiB
    out = bytearray()
    while len(out) < n:
        out += block[: n - len(out)]
    return bytes(out)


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=9001)
    ap.add_argument("mode")
    ap.add_argument("args", nargs="*", type=int)
    a = ap.parse_args()
    s = connect(a.port)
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
