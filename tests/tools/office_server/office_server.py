#!/usr/bin/env python3
"""A stand-in for the practice's office server, for tests and benches.

HTTPS (TLS 1.3 only) with self-issued certificates made at start by the
openssl command-line tool, and a plain-HTTP control port on loopback.

    office_server.py --dir WORKDIR [--host 127.0.0.1] [--port 0] [--code CODE] [--announce]

--announce also answers discovery probes on UDP 9003 (run it in a network
namespace of its own: the port is fixed).

Prints one JSON line on stdout once listening:
    {"port": P, "control": C, "certs": {"valid": {"pem": ..., "fingerprint": ...}, ...}}

Routes (a table: later tests add theirs to ROUTES):
    GET /cert, GET /version, GET /healthz, POST /pair, GET /sync/meta,
    GET /download/<bytes> (zeros, for benches).

Control (plain HTTP on 127.0.0.1:C, JSON bodies):
    POST /cert      {"name": "valid"|"expired"|"wrong_name"|"impostor"}  swap the certificate
    POST /override  {"path": "/sync/meta", "status": 401, "body": "...", "content_type": "..."}
                    (null "status" removes the override of that path)
    POST /state     {"receiver_id": "...", "code": "...", "token": "..."}  (any subset)
    POST /stop      close the HTTPS listener;  POST /start  listen again on the same port
    GET  /log       the requests that reached the HTTP layer [{method, path, headers, body}]
    POST /log/clear
"""
import argparse
import hashlib
import http.server
import json
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import uuid

CERT_NAMES = ("valid", "expired", "wrong_name", "impostor")


# ---- certificates -------------------------------------------------------------

def _run(args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _fingerprint(pem_text):
    body = "".join(l for l in pem_text.splitlines() if not l.startswith("-----"))
    import base64
    return hashlib.sha256(base64.b64decode(body)).hexdigest()


def make_certificates(folder):
    """valid (127.0.0.1/localhost), expired (dates in the past), wrong_name
    (names another host), impostor (same names, another key). Answers
    {name: {"pem", "key", "cert", "fingerprint"}}."""
    os.makedirs(folder, exist_ok=True)
    out = {}
    for name in CERT_NAMES:
        key = os.path.join(folder, f"{name}.key")
        crt = os.path.join(folder, f"{name}.crt")
        if not os.path.exists(crt):
            cn = "wrong.example" if name == "wrong_name" else "office-server"
            san = "DNS:wrong.example" if name == "wrong_name" else "DNS:localhost,IP:127.0.0.1"
            if name == "expired":
                _make_expired(folder, key, crt, cn, san)
            else:
                _run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", key, "-out", crt, "-days", "3650", "-subj", f"/CN={cn}",
                      "-addext", f"subjectAltName={san}"], folder)
        pem = open(crt).read()
        out[name] = {"pem": pem, "key": key, "cert": crt, "fingerprint": _fingerprint(pem)}
    return out


def _make_expired(folder, key, crt, cn, san):
    # `openssl ca` is the tool of OpenSSL 3.0 that sets explicit dates.
    ca = os.path.join(folder, "expired-ca")
    os.makedirs(ca, exist_ok=True)
    open(os.path.join(ca, "index.txt"), "w").close()
    with open(os.path.join(ca, "serial"), "w") as f:
        f.write("1000\n")
    conf = os.path.join(ca, "ca.cnf")
    with open(conf, "w") as f:
        f.write(f"""[ca]
default_ca = d
[d]
dir = {ca}
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir
default_md = sha256
policy = p
copy_extensions = copy
unique_subject = no
[p]
commonName = supplied
[ext]
subjectAltName = {san}
""")
    csr = os.path.join(ca, "req.csr")
    _run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
          "-keyout", key, "-out", csr, "-subj", f"/CN={cn}"], folder)
    _run(["openssl", "ca", "-batch", "-config", conf, "-selfsign", "-keyfile", key, "-in", csr, "-out", crt,
          "-startdate", "20200101000000Z", "-enddate", "20210101000000Z", "-extensions", "ext", "-notext"], folder)


# ---- the server state -----------------------------------------------------------

class State:
    def __init__(self, certs, code):
        self.lock = threading.Lock()
        self.certs = certs
        self.current = "valid"
        self.contexts = {n: self._context(c) for n, c in certs.items()}
        self.overrides = {}
        self.receiver_id = None
        self.code = code
        self.tokens = set()
        self.log = []
        self.postes = 0

    @staticmethod
    def _context(c):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.maximum_version = ssl.TLSVersion.TLSv1_3
        ctx.load_cert_chain(c["cert"], c["key"])
        ctx.set_alpn_protocols(["http/1.1"])
        return ctx

    def context(self):
        with self.lock:
            return self.contexts[self.current]

    def cert(self):
        with self.lock:
            return self.certs[self.current]


# ---- routes -----------------------------------------------------------------------

def route_cert(h, state):
    c = state.cert()
    h.answer_json(200, {"pem": c["pem"], "fingerprint": c["fingerprint"]})


def route_version(h, state):
    h.answer_json(200, {"name": "ostrel-receiver", "version": "2.3.1"})


def route_healthz(h, state):
    h.answer(200, b"ok", "text/plain")


def route_pair(h, state):
    try:
        req = json.loads(h.body or b"{}")
    except ValueError:
        return h.answer_json(400, {"error": "requête illisible"})
    if req.get("code") != state.code:
        return h.answer_json(403, {"error": "code d'appairage invalide"})
    token = "tok-" + uuid.uuid4().hex
    with state.lock:
        state.tokens.add(token)
        state.postes += 1
        poste = f"poste-{state.postes}"
        receiver_id = state.receiver_id
    answer = {"poste_id": poste, "token": token, "cabinet_id": "cab-1", "receiver_version": "2.3.1",
              "protocol_version": 1}
    if receiver_id is not None:
        answer["receiver_id"] = receiver_id
    h.answer_json(200, answer)


def route_sync_meta(h, state):
    auth = h.headers.get("Authorization", "")
    with state.lock:
        ok = auth.startswith("Bearer ") and auth[7:] in state.tokens
        receiver_id = state.receiver_id
    if not ok:
        return h.answer_json(401, {"error": "jeton inconnu"})
    h.answer_json(200, {"receiver_version": "2.3.1", "server_seq": 42, "cursor": 7, "receiver_id": receiver_id})


def route_download(h, state):
    size = int(h.path.rsplit("/", 1)[1])
    h.send_response(200)
    h.send_header("Content-Type", "application/octet-stream")
    h.send_header("Content-Length", str(size))
    h.end_headers()
    block = b"\0" * (1 << 20)
    left = size
    while left > 0:
        n = min(left, len(block))
        h.wfile.write(block[:n])
        left -= n


ROUTES = {
    ("GET", "/cert"): route_cert,
    ("GET", "/version"): route_version,
    ("GET", "/healthz"): route_healthz,
    ("POST", "/pair"): route_pair,
    ("GET", "/sync/meta"): route_sync_meta,
    ("GET", "/download/"): route_download,  # prefix route
}


def find_route(method, path):
    path = path.split("?", 1)[0]
    if (method, path) in ROUTES:
        return ROUTES[(method, path)]
    for (m, p), f in ROUTES.items():
        if m == method and p.endswith("/") and path.startswith(p):
            return f
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def answer_json(self, status, value):
        self.answer(status, json.dumps(value).encode(), "application/json")

    def answer_ranged(self, data, cut=None, ignore_range=False):
        """`data` as a file download: "Range: bytes=N-" gives 206 from N (416 past the end), unless
        the double ignores ranges; with `cut`, the connection drops after that many body bytes.
        Gives the number of body bytes written."""
        start = 0
        status = 200
        rng = self.headers.get("Range")
        if rng and not ignore_range and rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
            if start >= len(data):
                self.answer(416, b"", "application/octet-stream")
                return 0
            status = 206
        body = data[start:]
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        self.end_headers()
        if cut is not None and cut < len(body):
            body = body[:cut]
            self.close_connection = True
        step = 256 * 1024
        for i in range(0, len(body), step):
            self.wfile.write(body[i:i + step])
        self.wfile.flush()
        if self.close_connection:
            self.connection.close()
        return len(body)

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        self.body = self.rfile.read(length) if length else b""
        st = self.state
        with st.lock:
            st.log.append({"method": method, "path": self.path, "headers": dict(self.headers.items()),
                           "body": self.body.decode("utf-8", "replace")})
            override = st.overrides.get(self.path.split("?", 1)[0])
        if override:
            return self.answer(override["status"], override.get("body", "").encode(),
                               override.get("content_type", "application/json"))
        route = find_route(method, self.path)
        if route is None:
            return self.answer_json(404, {"error": "introuvable"})
        route(self, st)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_DELETE(self):
        self.handle_any("DELETE")


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sync_routes  # noqa: E402  (the media and sync routes)
sync_routes.install(ROUTES, Handler)
import envoi_routes  # noqa: E402  (the sending routes)
envoi_routes.install(ROUTES, Handler)


class TlsServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, state):
        self.state = state
        handler = type("BoundHandler", (Handler,), {"state": state})
        super().__init__(addr, handler)

    def get_request(self):
        sock, addr = super().get_request()
        return self.state.context().wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return  # a client that refused our certificate, or went away
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


class Office:
    def __init__(self, host, port, state):
        self.host = host
        self.state = state
        self.lock = threading.Lock()
        self.server = None
        self.port = port
        self.start()

    def start(self):
        with self.lock:
            if self.server:
                return
            family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
            TlsServer.address_family = family
            self.server = TlsServer((self.host, self.port), self.state)
            self.port = self.server.server_address[1]
            threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        with self.lock:
            if not self.server:
                return
            self.server.shutdown()
            self.server.server_close()
            self.server = None


def control_handler(office, state):
    class Control(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, value, status=200):
            body = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path == "/log":
                with state.lock:
                    return self.reply(list(state.log))
            self.reply({"error": "introuvable"}, 404)

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = json.loads(self.rfile.read(length) or b"{}")
            if self.path == "/cert":
                with state.lock:
                    state.current = body["name"]
            elif self.path == "/override":
                with state.lock:
                    if body.get("status") is None:
                        state.overrides.pop(body["path"], None)
                    else:
                        state.overrides[body["path"]] = body
            elif self.path == "/state":
                with state.lock:
                    if "receiver_id" in body:
                        state.receiver_id = body["receiver_id"]
                    if "code" in body:
                        state.code = body["code"]
                    if "token" in body:
                        state.tokens.add(body["token"])
            elif self.path == "/stop":
                office.stop()
            elif self.path == "/start":
                office.start()
            elif self.path == "/log/clear":
                with state.lock:
                    state.log.clear()
            else:
                return self.reply({"error": "introuvable"}, 404)
            self.reply({"ok": True})

    return Control


def announcer(office, state):
    """Answers each discovery probe datagram with an announce naming our port."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", 9003))

    def loop():
        while True:
            data, peer = sock.recvfrom(2048)
            try:
                msg = json.loads(data)
            except ValueError:
                continue
            if not isinstance(msg, dict) or msg.get("type") != "probe":
                continue
            answer = {"proto": "ostrel-receiver-discovery", "v": 1, "type": "announce", "port": office.port,
                      "cabinet_id": "cab-1", "receiver_version": "2.3.1", "protocol_version": 1,
                      "label": "Serveur du cabinet (double)"}
            sock.sendto(json.dumps(answer).encode(), peer)

    threading.Thread(target=loop, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--code", default="ABCD2345")
    ap.add_argument("--announce", action="store_true")
    args = ap.parse_args()
    certs = make_certificates(args.dir)
    state = State(certs, args.code)
    office = Office(args.host, args.port, state)
    if args.announce:
        announcer(office, state)
    control = http.server.ThreadingHTTPServer(("127.0.0.1", 0), control_handler(office, state))
    control.daemon_threads = True
    info = {"port": office.port, "control": control.server_address[1],
            "certs": {n: {"pem": c["pem"], "fingerprint": c["fingerprint"], "cert": c["cert"]} for n, c in certs.items()}}
    sys.stdout.write(json.dumps(info) + "\n")
    sys.stdout.flush()
    try:
        control.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
