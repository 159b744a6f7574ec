#!/usr/bin/env python3
"""A loopback stand-in for the central service: accounts (/auth/*), legal
terms (/api/legal/*), practitioners and practices (/api/practitioners,
/api/cabinets), practice logos (/assets/logos/, /assets/cabinets/) and the
assistance log report (/support/logs, multipart),
enough for the front end's paths, and the screen-sharing signalling
WebSocket at the origin (auth, share codes, join requests, relayed signals;
see `Signalling`). Standard library only; binds 127.0.0.1 on a free port.

    python3 central_mock.py [STATE.json]     # prints "PORT <n>" then serves
    from central_mock import CentralMock     # in a test: CentralMock(state).start()
"""
import base64
import email.parser
import hashlib
import socket
import struct
import email.policy
import json
import secrets
import time
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_STATE = {
    "accounts": {
        "zoe.martin@cabinet.test": {
            "password": "sourire42",
            "id": "u-1",
            "role": "practitioner",
            "practitioner": {"id": "P-ZM", "first_name": "Zoé", "last_name": "Martin", "photo": None,
                             "phone": None, "cabinet_id": "C-1"},
            "cabinet_id": "C-1",
            "must_change_password": False,
        }
    },
    "legal": [
        {"doc_id": "cgu", "label": "Conditions générales d'utilisation", "version": "3",
         "reason": "first", "paragraphs": 60},
    ],
    "reset_tokens": {},
}


class CentralMock:
    def __init__(self, state=None):
        self.state = json.loads(json.dumps(state or DEFAULT_STATE))
        self.tokens = {}          # access token -> e-mail
        self.refresh = {}         # refresh token -> e-mail
        self.accepted = {}        # e-mail -> {doc_id: version}
        self.requests = []        # (method, path, headers, body)
        self.uploads = []         # (path, {field: (filename or None, content type, bytes)}) of multipart bodies
        self.delay = 0.0          # seconds every answer of /support/logs waits (time-out tests)
        self.capture_holders = {}  # e-mail -> {"device", "requested_by", "at"} (capture token)
        self.capture_heartbeat_ms = None  # sent with claim answers when set
        self.cabinet = {}          # fields laid over the practice record of /api/cabinets/{id} (e.g. "logo")
        self.assets = {}           # "/assets/logos/NAME" or "/assets/cabinets/NAME" -> (status, bytes, content type)
        self.lock = threading.Lock()
        self.signalling = Signalling(self)
        self.server = None
        self.thread = None

    @property
    def port(self):
        return self.server.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        mock = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self, status, body=None):
                data = b"" if body is None else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _handle(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                ctype = self.headers.get("Content-Type") or ""
                if ctype.startswith("multipart/form-data"):
                    body = mock.parse_multipart(ctype, raw)
                    with mock.lock:
                        mock.uploads.append((self.path, body))
                else:
                    try:
                        body = json.loads(raw) if raw else None
                    except ValueError:
                        body = None
                if self.path.startswith("/support/logs") and mock.delay:
                    time.sleep(mock.delay)
                with mock.lock:
                    mock.requests.append((method, self.path, {k.lower(): v for k, v in self.headers.items()}, body))
                    asset = mock.asset(method, self.path, self.headers)
                    status, answer = asset if asset else mock.route(method, self.path, self.headers, body)
                if asset:
                    ctype, data = answer
                    self.send_response(status)
                    self.send_header("Content-Type", ctype)
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                self._answer(status, answer)

            def do_GET(self):
                if (self.headers.get("Upgrade") or "").lower() == "websocket":
                    mock.signalling.serve(self)
                    return
                self._handle("GET")

            def do_POST(self):
                self._handle("POST")

            def do_PUT(self):
                self._handle("PUT")

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    @staticmethod
    def parse_multipart(ctype, raw):
        """{field: (filename or None, content type, bytes)} of a multipart body."""
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + raw)
        fields = {}
        for part in msg.iter_parts():
            name = part.get_param("name", header="content-disposition")
            fields[name] = (part.get_filename(), part.get_content_type(), part.get_payload(decode=True) or b"")
        return fields

    # ---- service logic ----
    def _user(self, headers):
        auth = headers.get("Authorization") or ""
        if not auth.startswith("Bearer "):
            return None
        return self.tokens.get(auth[7:])

    def _issue(self, email):
        token, refresh = secrets.token_hex(16), secrets.token_hex(16)
        self.tokens[token] = email
        self.refresh[refresh] = email
        return {"token": token, "refreshToken": refresh}

    def _pending(self, email):
        done = self.accepted.get(email, {})
        return [{k: d[k] for k in ("doc_id", "label", "version", "reason")}
                for d in self.state["legal"] if done.get(d["doc_id"]) != d["version"]]

    def asset(self, method, path, headers):
        """Logo files (/assets/logos/, /assets/cabinets/): (status, (content type, bytes)), or None for
        the other paths. A bearer token is required; the query (a cache-busting stamp) is ignored."""
        bare = path.split("?", 1)[0]
        if method != "GET" or not (bare.startswith("/assets/logos/") or bare.startswith("/assets/cabinets/")):
            return None
        if self._user(headers) is None:
            return 401, ("application/json", b'{"error": "non authentifi\\u00e9"}')
        status, data, ctype = self.assets.get(bare, (404, b"", "text/plain"))
        return status, (ctype, data)

    def route(self, method, path, headers, body):
        body = body if isinstance(body, dict) else {}
        accounts = self.state["accounts"]
        if method == "POST" and path == "/auth/login":
            email = str(body.get("email") or "").strip().lower()
            if not email or not body.get("password"):
                return 400, {"error": "email et mot de passe requis"}
            acc = accounts.get(email)
            if not acc or acc["password"] != body.get("password"):
                return 401, {"error": "Identifiants invalides"}
            if acc.get("must_change_password"):
                change = secrets.token_hex(8)
                acc["change_token"] = change
                return 200, {"must_change_password": True, "change_token": change}
            return 200, self._issue(email)
        if method == "POST" and path == "/auth/refresh":
            email = self.refresh.pop(str(body.get("refreshToken") or ""), None)
            if not email:
                return 401, {"error": "refresh token invalide"}
            return 200, self._issue(email)
        if method == "POST" and path == "/auth/change-password":
            for email, acc in accounts.items():
                if acc.get("change_token") and acc.get("change_token") == body.get("change_token"):
                    acc["password"] = body.get("new_password")
                    acc["must_change_password"] = False
                    acc.pop("change_token", None)
                    return 200, {"ok": True}
            return 400, {"error": "jeton de changement invalide"}
        if method == "POST" and path == "/auth/forgot-password":
            return 200, {"ok": True}
        if method == "GET" and path.startswith("/auth/verify-reset-token/"):
            t = self.state["reset_tokens"].get(path.rsplit("/", 1)[1])
            if not t:
                return 200, {"valid": False, "reason": "invalid"}
            if t.get("used"):
                return 200, {"valid": False, "reason": "already_used"}
            return 200, {"valid": True, "email": t["email"]}
        if method == "POST" and path.startswith("/auth/reset-password/"):
            t = self.state["reset_tokens"].get(path.rsplit("/", 1)[1])
            if not t or t.get("used"):
                return 400, {"error": "Lien invalide"}
            accounts[t["email"]]["password"] = body.get("new_password")
            t["used"] = True
            return 200, {"email": t["email"]}
        email = self._user(headers)
        if email is None:
            return 401, {"error": "non authentifié"}
        if method == "GET" and path == "/auth/me":
            acc = accounts[email]
            return 200, {"id": acc["id"], "email": email, "role": acc["role"], "practitioner": acc["practitioner"],
                         "cabinet_id": acc.get("cabinet_id")}
        if method == "GET" and path == "/api/legal/status":
            return 200, {"pending": self._pending(email)}
        if method == "GET" and path.startswith("/api/legal/content/"):
            doc = next((d for d in self.state["legal"] if d["doc_id"] == path.rsplit("/", 1)[1]), None)
            if not doc:
                return 404, {"error": "document inconnu"}
            paras = "".join(f"<p>Article {i + 1}. Le praticien reste seul responsable des photographies qu'il "
                            f"enregistre.</p>" for i in range(doc.get("paragraphs", 5)))
            return 200, {"bodyHtml": f"<h2>{doc['label']}</h2>{paras}<script>window.__pwned = 1</script>"}
        if method == "POST" and path == "/api/legal/accept":
            mine = self.accepted.setdefault(email, {})
            for a in body.get("acceptances") or []:
                mine[a.get("doc_id")] = a.get("version")
            return 200, {"ok": True}
        practitioners = {a["practitioner"]["id"]: a["practitioner"] for a in accounts.values() if a.get("practitioner")}
        if path.startswith("/api/practitioners/"):
            pid = path.rsplit("/", 1)[1]
            if pid not in practitioners:
                return 404, {"error": "praticien inconnu"}
            if method == "GET":
                return 200, {"practitioner": practitioners[pid]}
            if method == "PUT" and isinstance(body, dict):
                prac = practitioners[pid]
                for key in ("first_name", "last_name", "phone"):
                    if key in body:
                        prac[key] = body[key][2].decode("utf-8")
                if "photo" in body and body["photo"][0]:
                    prac["photo"] = f"{pid}-{int(time.time())}.jpg"
                return 200, {"practitioner": prac}
        if method == "GET" and path.startswith("/api/cabinets/"):
            parts = path.split("/")
            cabinet = {"id": parts[3], "name": "Cabinet du Parc", "logo": None, "phone": "01 02 03 04 05",
                       "address": "1 rue du Parc"}
            cabinet.update(self.cabinet)
            if len(parts) > 4 and parts[4] == "practitioners":
                return 200, {"practitioners": [dict(p, is_active=True) for p in practitioners.values()]}
            return 200, {"cabinet": cabinet}
        if method == "POST" and path.startswith("/api/capture-token/"):
            return self.capture_token(email, path.rsplit("/", 1)[1], body)
        if method == "POST" and path == "/support/logs":
            if not isinstance(body, dict) or "logs" not in body:
                return 400, {"error": "fichier de journal absent"}
            return 201, {"id": secrets.token_hex(8), "createdAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}
        return 404, {"error": "chemin inconnu"}

    def capture_token(self, email, op, body):
        """One holder per account: claims, takeovers (asked, or forced), heartbeats and releases."""
        device = body.get("device_name") or "poste sans nom"
        holder = self.capture_holders.get(email)
        if holder and time.time() - holder["at"] > 30:
            holder = None
            self.capture_holders.pop(email, None)
        if op == "claim":
            if holder is None or holder["device"] == device or body.get("force"):
                self.capture_holders[email] = {"device": device, "requested_by": None, "at": time.time()}
                answer = {"acquired": True, "holderName": device}
            else:
                if body.get("takeover"):
                    holder["requested_by"] = device
                answer = {"acquired": False, "holderName": holder["device"]}
            if self.capture_heartbeat_ms:
                answer["heartbeatMs"] = self.capture_heartbeat_ms
            return 200, answer
        if op == "heartbeat":
            if holder is None or holder["device"] != device:
                return 200, {"held": False, "takenOverBy": holder["device"] if holder else None}
            holder["at"] = time.time()
            return 200, {"held": True, "takeoverRequestedBy": holder["requested_by"]}
        if op == "release":
            if holder is not None and holder["device"] == device:
                self.capture_holders.pop(email, None)
            return 200, {"ok": True}
        return 404, {"error": "chemin inconnu"}


class WebSocketConn:
    """One server side of a WebSocket (text frames, ping, close) over a
    handler's socket, after the opening handshake."""

    GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    def __init__(self, handler):
        key = handler.headers.get("Sec-WebSocket-Key") or ""
        accept = base64.b64encode(hashlib.sha1((key + self.GUID).encode()).digest()).decode()
        # The handler speaks HTTP/1.0; the upgrade answer is written as 1.1.
        handler.wfile.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
        handler.wfile.flush()
        handler.close_connection = True
        self.rfile, self.wfile = handler.rfile, handler.wfile
        self.sock = handler.connection
        self.send_lock = threading.Lock()
        self.closed = False

    def _read(self, n):
        data = self.rfile.read(n)
        if len(data) < n:
            raise EOFError
        return data

    def recv(self):
        """The next text message, or None once closed."""
        parts = []
        while True:
            try:
                b1, b2 = self._read(2)
                length = b2 & 0x7F
                if length == 126:
                    length = struct.unpack(">H", self._read(2))[0]
                elif length == 127:
                    length = struct.unpack(">Q", self._read(8))[0]
                if length > 1 << 24:
                    raise EOFError
                mask = self._read(4) if b2 & 0x80 else b"\0\0\0\0"
                payload = bytes(c ^ mask[i % 4] for i, c in enumerate(self._read(length)))
            except (EOFError, OSError, ValueError):
                self.closed = True
                return None
            op = b1 & 0x0F
            if op == 8:
                self._frame(8, payload[:2])
                self.closed = True
                return None
            if op == 9:
                self._frame(10, payload)
                continue
            if op in (0, 1, 2):
                parts.append(payload)
                if b1 & 0x80:
                    return b"".join(parts).decode("utf-8", "replace")

    def _frame(self, op, payload):
        head = bytes([0x80 | op])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 1 << 16:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        with self.send_lock:
            try:
                self.wfile.write(head + payload)
                self.wfile.flush()
            except OSError:
                self.closed = True

    def send(self, text):
        self._frame(1, text.encode("utf-8"))

    def close(self):
        if not self.closed:
            self._frame(8, struct.pack(">H", 1000))
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Signalling:
    """Screen-sharing rooms: a source creates an 8-character code, a viewer
    joins it, the source accepts, then the two exchange signals through the
    service. `messages` keeps every (e-mail, message) received; `ice_servers`
    is what "auth:ok" hands out; `codes` may be preset for a test."""

    ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"

    def __init__(self, mock):
        self.mock = mock
        self.lock = threading.Lock()
        self.rooms = {}  # code -> {"source", "viewer", "pending", "kind"}
        self.messages = []
        self.ice_servers = []
        self.codes = []  # codes handed out first, in order

    def _name(self, email):
        acc = self.mock.state["accounts"].get(email) or {}
        p = acc.get("practitioner") or {}
        return " ".join(x for x in (p.get("first_name"), p.get("last_name")) if x) or email

    @staticmethod
    def _send(conn, type_, payload=None):
        if conn is not None:
            msg = {"type": type_}
            if payload is not None:
                msg["payload"] = payload
            conn.send(json.dumps(msg))

    def serve(self, handler):
        conn = WebSocketConn(handler)
        email = None
        while True:
            text = conn.recv()
            if text is None:
                break
            try:
                msg = json.loads(text)
                type_ = msg.get("type")
                payload = msg.get("payload") or {}
            except (ValueError, AttributeError):
                continue
            with self.lock:
                self.messages.append((email, msg))
                if email is None:
                    if type_ == "auth":
                        with self.mock.lock:
                            email = self.mock.tokens.get(str(payload.get("token") or ""))
                        if email:
                            self._send(conn, "auth:ok", {"iceServers": self.ice_servers})
                        else:
                            self._send(conn, "auth:error", {"message": "Session expirée, reconnectez-vous."})
                    continue
                self.handle(conn, email, type_, payload)
        with self.lock:
            self.leave(conn)
        conn.close()

    def _room_of(self, conn):
        for code, room in self.rooms.items():
            if conn in (room["source"], room["viewer"], room["pending"]):
                return code, room
        return None, None

    def handle(self, conn, email, type_, payload):
        if type_ == "share:create":
            self.leave(conn)
            code = self.codes.pop(0) if self.codes else "".join(secrets.choice(self.ALPHABET) for _ in range(8))
            expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 600))
            self.rooms[code] = {"source": conn, "source_name": self._name(email), "viewer": None, "pending": None,
                                "viewer_name": None, "kind": payload.get("kind") or "confrere"}
            self._send(conn, "share:created", {"code": code, "kind": self.rooms[code]["kind"], "expiresAt": expires})
        elif type_ == "share:join":
            room = self.rooms.get(str(payload.get("code") or ""))
            if room is None:
                self._send(conn, "share:error", {"code": "bad_code", "message": "Code de partage inconnu ou expiré."})
            elif room["viewer"] is not None or room["pending"] is not None:
                self._send(conn, "share:error", {"code": "busy", "message": "Ce partage est déjà suivi par un confrère."})
            else:
                room["pending"], room["viewer_name"] = conn, self._name(email)
                self._send(room["source"], "share:join_request", {"name": room["viewer_name"], "kind": room["kind"]})
                self._send(conn, "share:pending", {"sourceName": room["source_name"]})
        elif type_ == "share:answer_request":
            _, room = self._room_of(conn)
            if room is None or room["source"] is not conn or room["pending"] is None:
                return
            viewer, room["pending"] = room["pending"], None
            if payload.get("accept"):
                room["viewer"] = viewer
                self._send(viewer, "share:peer", {"name": room["source_name"]})
                self._send(conn, "share:peer", {"name": room["viewer_name"]})
            else:
                self._send(viewer, "share:refused")
        elif type_ == "share:signal":
            _, room = self._room_of(conn)
            if room is not None and room["viewer"] is not None:
                other = room["viewer"] if conn is room["source"] else room["source"]
                self._send(other, "share:signal", payload)
        elif type_ == "share:leave":
            self.leave(conn)

    def leave(self, conn):
        code, room = self._room_of(conn)
        if room is None:
            return
        if room["source"] is conn:
            self._send(room["viewer"] or room["pending"], "share:ended")
            del self.rooms[code]
        elif room["pending"] is conn:
            room["pending"] = None
            self._send(room["source"], "share:join_cancelled")
        else:
            room["viewer"] = None
            self._send(room["source"], "share:peer_left")


def main():
    state = None
    if len(sys.argv) > 1:
        with open(sys.argv[1], encoding="utf-8") as f:
            state = json.load(f)
    mock = CentralMock(state).start()
    print(f"PORT {mock.port}", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        mock.stop()


if __name__ == "__main__":
    main()
