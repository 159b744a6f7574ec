#!/usr/bin/python3
"""An office server's discovery side: answers the desktop's UDP probes on
port 9003 with announce datagrams.

    announcer.py PLAN_JSON      prints "PORT 9003" once listening

Plan keys:
  replies  list of {"from": "a.b.c.d", "data": "<datagram text>"}
           or {"from": ..., "size": N} (N bytes of a too-long announce),
           sent in order to the probe's sender, each from a socket bound to
           its "from" address, for every probe received
  log      file appended with one JSON line per probe:
           {"data": text, "destination": "a.b.c.d", "source": "a.b.c.d:p"}
"""
import json
import socket
import struct
import sys

PLAN = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}

IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)


def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.bind(("0.0.0.0", 9003))
    print("PORT 9003", flush=True)
    while True:
        data, ancillary, _flags, sender = s.recvmsg(65536, 1024)
        destination = None
        for level, kind, payload in ancillary:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                # struct in_pktinfo { int ifindex; in_addr spec_dst; in_addr addr; }
                destination = socket.inet_ntoa(payload[8:12])
        if PLAN.get("log"):
            with open(PLAN["log"], "a") as f:
                f.write(json.dumps({"data": data.decode("utf-8", "replace"), "destination": destination,
                                    "source": f"{sender[0]}:{sender[1]}"}) + "\n")
        for reply in PLAN.get("replies", []):
            out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            out.bind((reply["from"], 0))
            if "size" in reply:
                head = '{"proto":"ostrel-receiver-discovery","v":1,"type":"announce","port":8787,"label":"'
                payload = (head + "x" * (reply["size"] - len(head) - 2) + '"}').encode()
            else:
                payload = reply["data"].encode()
            out.sendto(payload, sender)
            out.close()


if __name__ == "__main__":
    main()
