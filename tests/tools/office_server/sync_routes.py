"""The media routes of the office-server double, plugged into its route table.

Media are kept in memory keyed by their BLAKE3 content hash (b3sum, from the
b3sum package, hashes them); a medium is complete only when its bytes hash
to its key.

    GET    /media/<h>/state          {"partialBytes": N, "complete": bool}
    PUT    /media/<h>?offset=O&total=T   one chunk; O must equal what is held
                                     (0 starts the medium again)
    GET    /media/<h>                the bytes; "Range: bytes=N-" answers 206,
                                     N at or past the end answers 416
    DELETE /media/<h>

Switches (POST /_double/media on the HTTPS port, JSON body, any subset):
    {"put": {"<h>": "<base64 bytes>"}}  store a medium as it is (even a wrong one)
    {"cut_after": N}   the next GET of a medium sends N bytes of its body, then
                       closes the connection (null: never)
    {"refuse_writes": true|false}   PUT answers 503
    {"ignore_range": true|false}    GET answers the whole body (200) despite Range
"""
import base64
import json
import shutil
import subprocess
import tempfile
import threading
import urllib.parse


class MediaStore:
    def __init__(self):
        self.lock = threading.Lock()
        self.media = {}
        self.cut_after = None
        self.refuse_writes = False
        self.ignore_range = False


def _store(state):
    with state.lock:
        if not hasattr(state, "media_store"):
            state.media_store = MediaStore()
        return state.media_store


def blake3_hex(data):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        out = subprocess.run(["b3sum", "--no-names", f.name], check=True, capture_output=True, text=True)
        return out.stdout.strip()


def _hash_of(path):
    parts = path.split("?", 1)[0].split("/")
    return parts[2] if len(parts) > 2 else ""


def route_media_get(h, state):
    path = h.path.split("?", 1)[0]
    store = _store(state)
    if path.endswith("/state"):
        with store.lock:
            data = store.media.get(_hash_of(path))
        if data is None:
            return h.answer_json(200, {"partialBytes": 0, "complete": False})
        complete = blake3_hex(bytes(data)) == _hash_of(path)
        return h.answer_json(200, {"partialBytes": len(data), "complete": complete})
    with store.lock:
        data = store.media.get(_hash_of(path))
        data = bytes(data) if data is not None else None
        cut = store.cut_after
        store.cut_after = None
        ignore_range = store.ignore_range
    if data is None:
        return h.answer_json(404, {"error": "média inconnu"})
    start = 0
    status = 200
    rng = h.headers.get("Range")
    if rng and not ignore_range and rng.startswith("bytes=") and rng.endswith("-"):
        start = int(rng[6:-1])
        if start >= len(data):
            return h.answer(416, b"", "application/octet-stream")
        status = 206
    body = data[start:]
    h.send_response(status)
    h.send_header("Content-Type", "application/octet-stream")
    h.send_header("Content-Length", str(len(body)))
    if status == 206:
        h.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
    h.end_headers()
    if cut is not None and cut < len(body):
        h.wfile.write(body[:cut])
        h.wfile.flush()
        h.close_connection = True
        h.connection.close()
        return
    h.wfile.write(body)


def route_media_put(h, state):
    store = _store(state)
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(h.path).query)
    key = _hash_of(h.path)
    try:
        offset = int(query["offset"][0])
        total = int(query["total"][0])
    except (KeyError, ValueError):
        return h.answer_json(400, {"error": "offset et total requis"})
    with store.lock:
        if store.refuse_writes:
            return h.answer_json(503, {"error": "écritures refusées"})
        held = store.media.setdefault(key, bytearray())
        if offset == 0:
            held.clear()  # a PUT at offset 0 starts the medium again
        if offset != len(held):
            return h.answer_json(409, {"error": f"décalage attendu {len(held)}"})
        if offset + len(h.body) > total:
            return h.answer_json(400, {"error": "au-delà du total"})
        held.extend(h.body)
        size = len(held)
    h.answer_json(200, {"partialBytes": size})


def route_media_delete(h, state):
    store = _store(state)
    with store.lock:
        found = store.media.pop(_hash_of(h.path), None) is not None
    h.answer_json(200 if found else 404, {"deleted": found})


def route_switches(h, state):
    store = _store(state)
    body = json.loads(h.body or b"{}")
    with store.lock:
        for key, b64 in (body.get("put") or {}).items():
            store.media[key] = bytearray(base64.b64decode(b64))
        if "cut_after" in body:
            store.cut_after = body["cut_after"]
        if "ignore_range" in body:
            store.ignore_range = bool(body["ignore_range"])
        if "refuse_writes" in body:
            store.refuse_writes = bool(body["refuse_writes"])
    h.answer_json(200, {"ok": True})


def install(routes, handler):
    """Adds the media routes to the double's table and PUT to its handler."""
    if shutil.which("b3sum") is None:
        raise SystemExit("b3sum introuvable (paquet b3sum)")
    routes[("GET", "/media/")] = route_media_get
    routes[("PUT", "/media/")] = route_media_put
    routes[("DELETE", "/media/")] = route_media_delete
    routes[("POST", "/_double/media")] = route_switches
    if not hasattr(handler, "do_PUT"):
        handler.do_PUT = lambda self: self.handle_any("PUT")
