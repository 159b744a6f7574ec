#!/usr/bin/env python3
"""Plays a Canon body's camera control API (CCAPI) over HTTP for the tests.

    ccapi_camera.py CONFIG.json

CONFIG:
  {"address": "198.18.0.2", "port": 8080,          (port 0: chosen by the system)
   "versions": ["ver100", "ver110"],               (the versions /ccapi announces)
   "device": {"productname": "Canon EOS R6", "serialnumber": "012345678901",
              "firmwareversion": "1.8.1"},
   "page_size": 100,                               (files per listing page)
   "relative": false,                              (listings give paths without /ccapi/<ver>)
   "card": {"sd": {"100CANON": [{"name": "IMG_0001.JPG", "file": "/path/a.jpg"}]}},
                                                   (a file may carry "protected": true)
   "locked": ["sd"],                               (cards whose lock switch is on)
   "unprotect": true,                              (files' protection can be lifted: PUT on /contents)
   "format": false,                                (the body formats a card: POST /functions/cardformat)
   "thumbnail": "/path/thumb.jpg",                 (served for every ?kind=thumbnail)
   "requests": "/path/file.txt"}                   (the method and path of each request, one a line)

The card is storage → folder → files; each file is served from the local
file it names. DELETE on a file removes it: 503 {"message": "File protected"}
for a protected file, 503 {"message": "Card protected"} on a locked card.
PUT on a file with {"action": "protect", "value": "disable"} lifts its
protection. DELETE on a folder removes its unprotected files (the folder
goes once empty). POST "/functions/cardformat" {"name": "sd"} empties that
card, protected files included (400 for an unknown card, 503 "Card
protected" on a locked one). "/event/polling" answers {"addedcontents": [...]} with the
files added since the previous poll (absent when none).

Control (same server): POST "/_sim/shoot" {"storage": "sd", "folder":
"100CANON", "name": "IMG_0002.JPG", "file": "/path"} adds a file to the card
and announces it at the next poll ("announce": false adds it silently;
"protected": true protects it);
POST "/_sim/down" {"status": 503, "count": 2} answers the next requests of
the API with that status (0: no answer at all, the connection is closed).

Prints "READY <port>" once listening; runs until killed.
"""
import http.server
import json
import os
import sys
import threading
from urllib.parse import parse_qs, urlsplit

PHOTO_TYPES = {"jpg": "image/jpeg", "jpeg": "image/jpeg", "cr3": "image/x-canon-cr3", "cr2": "image/x-canon-cr2",
               "hif": "image/heif", "heic": "image/heif", "heif": "image/heif"}


class Camera:
    def __init__(self, config):
        self.config = config
        self.lock = threading.Lock()
        self.versions = config.get("versions", ["ver100"])
        self.device = config.get("device", {"productname": "Canon EOS R6", "serialnumber": "012345678901",
                                            "firmwareversion": "1.8.1"})
        self.page_size = int(config.get("page_size", 100))
        self.relative = bool(config.get("relative", False))
        self.card = {s: {f: list(files) for f, files in folders.items()}
                     for s, folders in config.get("card", {"sd": {"100CANON": []}}).items()}
        self.locked = set(config.get("locked", []))
        self.unprotect = bool(config.get("unprotect", True))
        self.format = bool(config.get("format", False))
        self.added = []
        self.down = None  # [status, remaining]

    def endpoints(self, version):
        out = []
        offered = [("/deviceinformation", ["get"]), ("/devicestatus/storage", ["get"]),
                   ("/devicestatus/battery", ["get"]), ("/shooting/settings", ["get"]),
                   ("/shooting/settings/iso", ["get", "put"]), ("/shooting/settings/av", ["get", "put"]),
                   ("/shooting/settings/tv", ["get", "put"]), ("/event/polling", ["get"]),
                   ("/shooting/control/shutterbutton", ["post"]),
                   ("/contents", ["get", "delete"] + (["put"] if self.unprotect else []))]
        if self.format:
            offered.append(("/functions/cardformat", ["post"]))
        for path, methods in offered:
            out.append({"path": f"/ccapi/{version}{path}", "get": "get" in methods, "post": "post" in methods,
                        "put": "put" in methods, "delete": "delete" in methods})
        return out

    def listed(self, version, parts):
        """The absolute or relative path of an entry below the contents root."""
        rel = "/".join(parts)
        return rel if self.relative else f"/ccapi/{version}/contents/{rel}"


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    cam = Camera(config)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body=b"", ctype="application/json"):
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def record(self):
            if config.get("requests"):
                with cam.lock, open(config["requests"], "a", encoding="utf-8") as f:
                    f.write(f"{self.command} {self.path}\n")

        def read_body(self):
            n = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(n) if n else b""
            return json.loads(raw) if raw.strip() else {}

        def do_POST(self):
            self.record()
            url = urlsplit(self.path)
            body = self.read_body()
            if url.path == "/_sim/shoot":
                entry = {"name": body["name"], "file": body["file"], "protected": bool(body.get("protected"))}
                storage, folder = body.get("storage", "sd"), body.get("folder", "100CANON")
                with cam.lock:
                    cam.card.setdefault(storage, {}).setdefault(folder, []).append(entry)
                    if body.get("announce", True):
                        for v in cam.versions:
                            cam.added.append((v, [storage, folder, entry["name"]]))
                return self.answer(200, {})
            if url.path == "/_sim/down":
                with cam.lock:
                    cam.down = [int(body.get("status", 503)), int(body.get("count", 1))]
                return self.answer(200, {})
            return self.api("POST", url, body)

        def do_GET(self):
            self.record()
            self.api("GET", urlsplit(self.path))

        def do_DELETE(self):
            self.record()
            self.api("DELETE", urlsplit(self.path))

        def do_PUT(self):
            self.record()
            self.api("PUT", urlsplit(self.path), self.read_body())

        def api(self, method, url, body=None):
            with cam.lock:
                if cam.down and cam.down[1] > 0:
                    cam.down[1] -= 1
                    status = cam.down[0]
                    if status == 0:
                        self.close_connection = True
                        return
                    return self.answer(status, {"message": "Device busy"})
            segs = [s for s in url.path.split("/") if s]
            query = parse_qs(url.query)
            if segs == ["ccapi"]:
                return self.answer(200, {v: cam.endpoints(v) for v in cam.versions})
            if len(segs) < 3 or segs[0] != "ccapi" or segs[1] not in cam.versions:
                return self.answer(404, {"message": "Not found"})
            version, rest = segs[1], segs[2:]
            if method == "GET" and rest == ["deviceinformation"]:
                return self.answer(200, cam.device)
            if method == "GET" and rest == ["devicestatus", "storage"]:
                return self.answer(200, {"storagelist": [{"name": s, "url": f"/ccapi/{version}/contents/{s}"}
                                                         for s in cam.card]})
            if method == "GET" and rest == ["shooting", "settings"]:
                return self.answer(200, {"iso": {"value": "400"}, "av": {"value": "f8.0"}, "tv": {"value": "1/125"}})
            if method == "GET" and rest == ["event", "polling"]:
                with cam.lock:
                    mine = [p for v, p in cam.added if v == version]
                    cam.added = [(v, p) for v, p in cam.added if v != version]
                return self.answer(200, {"addedcontents": [f"/ccapi/{version}/contents/" + "/".join(p) for p in mine]}
                                   if mine else {})
            if rest and rest[0] == "contents":
                return self.contents(method, version, rest[1:], query, body)
            if method == "POST" and rest == ["functions", "cardformat"] and cam.format:
                return self.format_card(body)
            return self.answer(404, {"message": "Not found"})

        def format_card(self, body):
            name = (body or {}).get("name")
            with cam.lock:
                if name not in cam.card:
                    return self.answer(400, {"message": "Invalid parameter"})
                if name in cam.locked:
                    return self.answer(503, {"message": "Card protected"})
                cam.card[name] = {}
            return self.answer(200, {})

        def contents(self, method, version, parts, query, body=None):
            with cam.lock:
                if not parts:
                    return self.answer(200, {"path": [cam.listed(version, [s]) for s in cam.card]})
                folders = cam.card.get(parts[0])
                if folders is None:
                    return self.answer(404, {"message": "Not found"})
                if len(parts) == 1:
                    names = sorted(folders)
                    return self.answer(200, {"path": [cam.listed(version, [parts[0], n]) for n in names]})
                files = folders.get(parts[1])
                if files is None:
                    return self.answer(404, {"message": "Not found"})
                if len(parts) == 2 and method == "DELETE":
                    if parts[0] in cam.locked:
                        return self.answer(503, {"message": "Card protected"})
                    files[:] = [e for e in files if e.get("protected")]
                    if not files:
                        del folders[parts[1]]
                    return self.answer(200, {})
                if len(parts) == 2:
                    names = [cam.listed(version, [parts[0], parts[1], e["name"]]) for e in files]
                    pages = max(1, -(-len(names) // cam.page_size))
                    if query.get("kind") == ["number"]:
                        return self.answer(200, {"contentsnumber": len(names), "pagenumber": pages})
                    page = int(query.get("page", ["1"])[0])
                    if page < 1 or page > pages:
                        return self.answer(400, {"message": "Invalid parameter"})
                    return self.answer(200, {"path": names[(page - 1) * cam.page_size:page * cam.page_size]})
                entry = next((e for e in files if e["name"] == parts[2]), None) if len(parts) == 3 else None
                if entry is None:
                    return self.answer(404, {"message": "Not found"})
                if method == "DELETE":
                    if parts[0] in cam.locked:
                        return self.answer(503, {"message": "Card protected"})
                    if entry.get("protected"):
                        return self.answer(503, {"message": "File protected"})
                    files.remove(entry)
                    return self.answer(200, {})
                if method == "PUT":
                    if not cam.unprotect:
                        return self.answer(404, {"message": "Not found"})
                    if parts[0] in cam.locked:
                        return self.answer(503, {"message": "Card protected"})
                    if (body or {}).get("action") == "protect" and (body or {}).get("value") in ("enable", "disable"):
                        entry["protected"] = body["value"] == "enable"
                        return self.answer(200, {})
                    return self.answer(400, {"message": "Invalid parameter"})
                kind = query.get("kind", ["original"])[0]
                source = config.get("thumbnail") if kind == "thumbnail" and config.get("thumbnail") else entry["file"]
            with open(source, "rb") as f:
                data = f.read()
            ext = entry["name"].rsplit(".", 1)[-1].lower()
            ctype = "image/jpeg" if kind == "thumbnail" else PHOTO_TYPES.get(ext, "application/octet-stream")
            return self.answer(200, data, ctype)

    server = http.server.ThreadingHTTPServer((config.get("address", "127.0.0.1"), int(config.get("port", 0))), Handler)
    server.daemon_threads = True
    print("READY %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
