"""The media routes of the office-server double, plugged into its route table.

Media are kept in memory keyed by their BLAKE3 content hash (b3sum, from the
b3sum package, hashes them); a medium is complete only when its bytes hash
to its key.

    GET    /media/<h>/state          {"partialBytes": N, "complete": bool}
    PUT    /media/<h>?offset=O&total=T   one chunk; O must equal what is held
                                     (0 starts the medium again)
    GET    /media/<h>                the bytes; "Range: bytes=N-" answers 206,
                                     N at or past the end answers 416
    DELETE /media/<h>                204 erased, 404 unknown

Sync routes (rows kept in memory, last writer wins by (table, id), one
increasing sequence shared by every accepted row, starting at 42):
    GET  /sync/meta                  the SyncMeta of the double
    POST /sync/push                  {"rows": [SyncRow...]}: a row newer than
                                     the held one (by row_updated_at) replaces
                                     it and takes the next sequence number
    GET  /sync/pull?since=N          the rows after N in sequence order, at
                                     most `page_size` of them

A push is stamped with the device of its bearer token: the `device_id` the
workstation gave at POST /pair, one set by the "devices" switch, else
"poste-" and the first 8 digits of the token's SHA-256.

Sync switches (POST /_double/sync, JSON body, any subset):
    {"page_size": N}                 rows per pull page (default 200)
    {"refuse_table": "t" | null}     a push holding rows of t answers 422
                                     "table non réplicable : t"
    {"refuse_always": true|false}    ... even when the batch holds none (a
                                     refusal that removes no row)
    {"refuse_writes": true|false}    meta says accepting_writes false and
                                     disk_low true; a push answers 507
    {"stuck_pull": true|false}       every pull page ends at the asked cursor
                                     while server_seq stays higher
    {"hold_pushes": N}               the next N pushes wait, their rows read
                                     and not yet taken, until released
    {"release_pushes": true}         lets the waiting pushes go on
    {"cut_push": "before"|"after"|null}  every push is closed without an
                                     answer, before or after taking its rows
                                     (a client that tries again meets the same)
    {"inject": [{"table_name", "record_id", "row_updated_at", "payload_json",
                 "origin_device_id"}...]}   rows made by another workstation
    {"devices": {"<token>": "<device id>"}}
    {"receiver_version": "x.y.z"}
    GET /_double/sync                {"rows": [...], "seq": N, "pushes": [sizes],
                                      "held": pushes waiting}

Media switches (POST /_double/media on the HTTPS port, JSON body, any subset):
    {"put": {"<h>": "<base64 bytes>"}}  store a medium as it is (even a wrong one)
    {"cut_after": N}   the next GET of a medium sends N bytes of its body, then
                       closes the connection (null: never)
    {"refuse_writes": true|false}   PUT answers 503
    {"ignore_range": true|false}    GET answers the whole body (200) despite Range
"""
import base64
import hashlib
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
    h.answer_ranged(data, cut, ignore_range)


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
    if found:
        return h.answer(204, b"", "application/json")
    h.answer_json(404, {"error": "média inconnu"})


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


# ---- sync rows -------------------------------------------------------------------

class SyncStore:
    def __init__(self):
        self.lock = threading.Lock()
        self.rows = {}  # (table, id) -> pulled row dict
        self.seq = 42
        self.page_size = 200
        self.refuse_table = None
        self.refuse_always = False
        self.refuse_writes = False
        self.stuck_pull = False
        self.devices = {}
        self.receiver_version = "2.3.1"
        self.pushes = []
        self.hold_pushes = 0
        self.held = 0
        self.release = threading.Event()
        self.cut_push = None

    def take(self, row, origin):
        """Keeps a row when it is newer than the held one; True when kept."""
        key = (row["table_name"], row["record_id"])
        held = self.rows.get(key)
        if held is not None and row["row_updated_at"] <= held["row_updated_at"]:
            return False
        self.seq += 1
        self.rows[key] = {"server_seq": self.seq, "table_name": row["table_name"], "record_id": row["record_id"],
                          "row_updated_at": row["row_updated_at"], "payload_json": row["payload_json"],
                          "origin_device_id": origin}
        return True


def _sync(state):
    with state.lock:
        if not hasattr(state, "sync_store"):
            state.sync_store = SyncStore()
        return state.sync_store


def _token(h):
    auth = h.headers.get("Authorization", "")
    return auth[7:] if auth.startswith("Bearer ") else None


def _authorised(h, state):
    token = _token(h)
    with state.lock:
        ok = token is not None and token in state.tokens
    if not ok:
        h.answer_json(401, {"error": "jeton inconnu"})
    return ok


def _device(store, token):
    return store.devices.get(token) or "poste-" + hashlib.sha256(token.encode()).hexdigest()[:8]


def route_sync_meta(h, state):
    if not _authorised(h, state):
        return
    store = _sync(state)
    with state.lock:
        receiver_id = state.receiver_id
    with store.lock:
        h.answer_json(200, {"protocol_version": 1, "receiver_version": store.receiver_version, "cabinet_id": "cab-1",
                            "server_seq": store.seq, "cursor": 7, "practitioner_id": "praticien",
                            "disk_free_bytes": 1 << 40, "disk_total_bytes": 1 << 41,
                            "accepting_writes": not store.refuse_writes, "disk_low": store.refuse_writes,
                            "receiver_id": receiver_id})


def route_sync_push(h, state):
    if not _authorised(h, state):
        return
    store = _sync(state)
    try:
        rows = json.loads(h.body)["rows"]
    except (ValueError, KeyError, TypeError):
        return h.answer_json(400, {"error": "requête illisible"})
    with store.lock:
        hold = store.hold_pushes > 0
        if hold:
            store.hold_pushes -= 1
            store.held += 1
            release = store.release
    if hold:
        release.wait(120)
        with store.lock:
            store.held -= 1
    with store.lock:
        cut = store.cut_push
        if cut == "before":
            return _cut(h)
        if store.refuse_writes:
            return h.answer_json(507, {"error": "disque plein"})
        refused = store.refuse_table
        if refused and (store.refuse_always or any(r["table_name"] == refused for r in rows)):
            return h.answer_json(422, {"error": f"table non réplicable : {refused}"})
        origin = _device(store, _token(h))
        accepted = sum(1 for r in rows if store.take(r, origin))
        store.pushes.append(len(rows))
        if cut == "after":
            return _cut(h)
        h.answer_json(200, {"accepted": accepted, "ignored": len(rows) - accepted, "server_seq": store.seq})


def _cut(h):
    """Closes the connection without an answer."""
    h.close_connection = True
    try:
        h.connection.shutdown(2)
    except OSError:
        pass
    h.connection.close()


def route_sync_pull(h, state):
    if not _authorised(h, state):
        return
    store = _sync(state)
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(h.path).query)
    try:
        since = int(query["since"][0])
    except (KeyError, ValueError):
        return h.answer_json(400, {"error": "since requis"})
    with store.lock:
        after = sorted((r for r in store.rows.values() if r["server_seq"] > since), key=lambda r: r["server_seq"])
        page = after[:store.page_size]
        if store.stuck_pull and page:
            page = [dict(page[0], server_seq=since)]
        h.answer_json(200, {"rows": page, "server_seq": store.seq})


def route_sync_switches(h, state):
    store = _sync(state)
    if h.command == "GET":
        with store.lock:
            return h.answer_json(200, {"rows": sorted(store.rows.values(), key=lambda r: r["server_seq"]),
                                       "seq": store.seq, "pushes": list(store.pushes), "held": store.held})
    body = json.loads(h.body or b"{}")
    with store.lock:
        for key in ("page_size", "refuse_table", "refuse_always", "refuse_writes", "stuck_pull",
                    "receiver_version", "hold_pushes", "cut_push"):
            if key in body:
                setattr(store, key, body[key])
        if "hold_pushes" in body:
            store.release = threading.Event()
        if body.get("release_pushes"):
            store.release.set()
        store.devices.update(body.get("devices") or {})
        for r in body.get("inject") or []:
            store.take(r, r["origin_device_id"])
    h.answer_json(200, {"ok": True})


def _pair_noting_device(original):
    """POST /pair as the double answers it, remembering the device of the token."""
    def route(h, state):
        try:
            device = json.loads(h.body or b"{}").get("device_id")
        except ValueError:
            device = None
        answer_json = h.answer_json

        def noting(status, value):
            if device and status == 200 and isinstance(value, dict) and "token" in value:
                store = _sync(state)
                with store.lock:
                    store.devices[value["token"]] = device
            answer_json(status, value)
        h.answer_json = noting
        original(h, state)
    return route


def install(routes, handler):
    """Adds the media and sync routes to the double's table and PUT to its handler."""
    if shutil.which("b3sum") is None:
        raise SystemExit("b3sum introuvable (paquet b3sum)")
    routes[("GET", "/sync/meta")] = route_sync_meta
    routes[("POST", "/sync/push")] = route_sync_push
    routes[("GET", "/sync/pull")] = route_sync_pull
    routes[("GET", "/_double/sync")] = route_sync_switches
    routes[("POST", "/_double/sync")] = route_sync_switches
    if ("POST", "/pair") in routes:
        routes[("POST", "/pair")] = _pair_noting_device(routes[("POST", "/pair")])
    routes[("GET", "/media/")] = route_media_get
    routes[("PUT", "/media/")] = route_media_put
    routes[("DELETE", "/media/")] = route_media_delete
    routes[("POST", "/_double/media")] = route_switches
    if not hasattr(handler, "do_PUT"):
        handler.do_PUT = lambda self: self.handle_any("PUT")
