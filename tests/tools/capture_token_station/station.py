#!/usr/bin/env python3
"""A capture-token station written from the datagram format, for tests.

Binds 0.0.0.0:9002 with broadcast, prints every datagram it receives from
another station as one JSON line on standard output ({"from": "a.b.c.d",
"raw": "<the datagram text>"}), and plays one role:

  holder    claims the token at once, then sends a heartbeat every 3 s;
            answers a takeover request with a release after --drain-ms
            and then only listens.
  observer  never sends; only prints.

It ends on SIGTERM or after --lifetime seconds. Run it only inside a
network namespace of the test (port 9002 is fixed and broadcast).

  station.py --role holder --scope cabinet --device-id py-1 \
             --device-name "Poste Python" --broadcast 10.77.0.255
"""
import argparse
import json
import select
import socket
import sys
import time
import uuid

PROTO = "ostrel-capture-token"
PORT = 9002


def announce(kind, args, nonce, seq):
    # Key order: "type", then the nine announce keys.
    return {"type": kind, "proto": PROTO, "v": 1, "scope": args.scope, "deviceId": args.device_id,
            "deviceName": args.device_name, "nonce": nonce, "seq": seq, "state": "holder", "ttlMs": 10000}


def release(args, nonce):
    return {"type": "release", "proto": PROTO, "scope": args.scope, "device_id": args.device_id, "nonce": nonce}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--role", choices=["holder", "observer"], required=True)
    p.add_argument("--scope", default="")
    p.add_argument("--device-id", default="py-station")
    p.add_argument("--device-name", default="Poste Python")
    p.add_argument("--broadcast", action="append", default=[])
    p.add_argument("--drain-ms", type=int, default=250)
    p.add_argument("--lifetime", type=float, default=60)
    args = p.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", PORT))
    targets = args.broadcast or ["255.255.255.255"]

    def send(msg):
        data = json.dumps(msg, separators=(",", ":"), ensure_ascii=False).encode()
        for t in targets:
            try:
                sock.sendto(data, (t, PORT))
            except OSError:
                pass

    holding = args.role == "holder"
    nonce = str(uuid.uuid4())
    seq = 0
    release_at = None
    next_beat = time.monotonic()
    end = time.monotonic() + args.lifetime
    if holding:
        seq += 1
        send(announce("claim", args, nonce, seq))
        next_beat += 3
    print(json.dumps({"ready": True}), flush=True)
    while time.monotonic() < end:
        now = time.monotonic()
        if holding and release_at is None and now >= next_beat:
            seq += 1
            send(announce("heartbeat", args, nonce, seq))
            next_beat = now + 3
        if release_at is not None and now >= release_at:
            send(release(args, nonce))
            holding = False
            release_at = None
        ready, _, _ = select.select([sock], [], [], 0.05)
        if not ready:
            continue
        data, (addr, _port) = sock.recvfrom(2048)
        try:
            msg = json.loads(data)
        except ValueError:
            continue
        if not isinstance(msg, dict):
            continue
        sender = msg.get("deviceId", msg.get("device_id"))
        if sender == args.device_id:
            continue
        print(json.dumps({"from": addr, "raw": data.decode("utf-8", "replace")}), flush=True)
        if msg.get("type") == "takeoverRequest" and holding and release_at is None \
                and msg.get("scope") == args.scope:
            release_at = time.monotonic() + args.drain_ms / 1000.0
    return 0


if __name__ == "__main__":
    sys.exit(main())
