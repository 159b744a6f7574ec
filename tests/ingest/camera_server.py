#!/usr/bin/env python3
"""A loopback HTTP server that plays a camera serving its files.

Usage: camera_server.py PLAN.json
PLAN maps a URL path to {"statuses": [503, 404, ...], "file": "/abs/path"}
or {"statuses": [...], "final": 500} or {"always": 503}. Each request of a
path answers the next status of its list; once the list is used up the file
is served with 200 (or the "final" status is answered). GET /__hits/<path>
answers how many requests <path> got. The chosen port is printed on the
first line of standard output as "PORT <n>".
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

plan = json.load(open(sys.argv[1]))
hits = {}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path
        if path.startswith("/__hits/"):
            key = path[len("/__hits"):]
            with lock:
                n = hits.get(key, 0)
            self.answer(200, str(n).encode())
            return
        key = path.split("?", 1)[0]
        with lock:
            n = hits.get(key, 0)
            hits[key] = n + 1
        entry = plan.get(key)
        if entry is None:
            self.answer(404)
            return
        if "always" in entry:
            self.answer(entry["always"])
            return
        statuses = entry.get("statuses", [])
        if n < len(statuses):
            self.answer(statuses[n])
            return
        if "final" in entry:
            self.answer(entry["final"])
            return
        with open(entry["file"], "rb") as f:
            self.answer(200, f.read())


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
