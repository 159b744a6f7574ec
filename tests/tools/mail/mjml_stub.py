#!/usr/bin/env python3
"""HTTPS stand-in for the MJML rendering service (loopback only).

  mjml_stub.py CERT KEY DIR

Listens on 127.0.0.1 on a free port and prints "PORT <n>". Each POST is
written to DIR/request.json (path, headers, body); the answer comes from
DIR/answer.json: {"status": 200, "body": "...", "hang": false}. With "hang"
the request is never answered. Stops when standard input closes.
"""
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, folder = sys.argv[1:4]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8")
        with open(os.path.join(folder, "request.json.part"), "w") as f:
            json.dump({"path": self.path, "headers": dict(self.headers.items()), "body": body}, f)
        os.rename(os.path.join(folder, "request.json.part"), os.path.join(folder, "request.json"))
        with open(os.path.join(folder, "answer.json")) as f:
            answer = json.load(f)
        if answer.get("hang"):
            time.sleep(120)
            return
        data = answer.get("body", "").encode("utf-8")
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print("PORT %d" % server.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()
