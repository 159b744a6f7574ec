#!/usr/bin/env python3
"""Plays Sony and Canon cameras on the network for the discovery tests.

Answers SSDP M-SEARCH requests on 239.255.255.250:1900 (joined on the
configured address) with the datagrams the configuration lists, and serves
the cameras' descriptions over HTTP (python3 http.server) on a port chosen
by the system: good, malformed, missing (404), slow and never-ending ones.

    ssdp_camera.py CONFIG.json

CONFIG:
  {"address": "198.18.0.2",
   "answers": [{"to": "<ST of the request, or *>", "text": "...", "repeat": 1}],
   "join": ["198.18.0.2"],   (the addresses joining the group; default: address)
   "pages": {"/dd.xml": {"status": 200, "body": "...", "delay": 0, "endless": false}},
   "searches": "/path/file.jsonl",   (each M-SEARCH received, one JSON line)
   "requests": "/path/file.txt"}     (the path of each GET, one a line)
In answers and bodies "{http}" stands for http://ADDRESS:PORT of the server.
Prints "READY <http port>" once both listeners are up; runs until killed.
"""
import http.server
import json
import socket
import struct
import sys
import threading
import time

GROUP = "239.255.255.250"


def header(text, name):
    for line in text.split("\n"):
        if ":" in line:
            k, v = line.split(":", 1)
            if k.strip().lower() == name.lower():
                return v.strip()
    return None


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    address = config.get("address", "0.0.0.0")
    pages = config.get("pages", {})

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def do_GET(self):
            if config.get("requests"):
                with open(config["requests"], "a", encoding="utf-8") as f:
                    f.write(self.path + "\n")
            page = pages.get(self.path.split("?")[0])
            if page is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            time.sleep(page.get("delay", 0))
            body = page.get("body", "").replace("{http}", base).encode("utf-8")
            self.send_response(page.get("status", 200))
            self.send_header("Content-Type", "text/xml; charset=utf-8")
            if page.get("endless"):
                self.end_headers()
                self.wfile.write(body)
                try:
                    while True:
                        self.wfile.write(b"<pad>0123456789</pad>\n")
                        self.wfile.flush()
                        time.sleep(0.05)
                except OSError:
                    return
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:  # the client gave up waiting
                pass

    server = http.server.ThreadingHTTPServer((address, 0), Handler)
    server.daemon_threads = True
    base = f"http://{address}:{server.server_address[1]}"
    threading.Thread(target=server.serve_forever, daemon=True).start()

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind(("", 1900))
    for local in config.get("join", [address]):
        mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(local))
        udp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    print(f"READY {server.server_address[1]}", flush=True)

    searches = config.get("searches")
    while True:
        data, sender = udp.recvfrom(65536)
        text = data.decode("utf-8", "replace")
        if not text.startswith("M-SEARCH"):
            continue
        st = header(text, "ST")
        if searches:
            with open(searches, "a", encoding="utf-8") as f:
                f.write(json.dumps({"from": sender[0], "text": text}) + "\n")
        for answer in config.get("answers", []):
            if answer.get("to", "*") not in ("*", st):
                continue
            payload = answer["text"].replace("{http}", base).encode("utf-8")
            if "raw_hex" in answer:
                payload = bytes.fromhex(answer["raw_hex"])
            for _ in range(answer.get("repeat", 1)):
                udp.sendto(payload, sender)


if __name__ == "__main__":
    main()
