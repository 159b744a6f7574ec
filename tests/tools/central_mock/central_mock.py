#!/usr/bin/env python3
"""A loopback stand-in for the central service: accounts (/auth/*) and legal
terms (/api/legal/*), enough for the front end's sign-in paths. Standard
library only; binds 127.0.0.1 on a free port.

    python3 central_mock.py [STATE.json]     # prints "PORT <n>" then serves
    from central_mock import CentralMock     # in a test: CentralMock(state).start()
"""
import json
import secrets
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
        self.lock = threading.Lock()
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
                try:
                    body = json.loads(raw) if raw else None
                except ValueError:
                    body = None
                with mock.lock:
                    mock.requests.append((method, self.path, {k.lower(): v for k, v in self.headers.items()}, body))
                    status, answer = mock.route(method, self.path, self.headers, body)
                self._answer(status, answer)

            def do_GET(self):
                self._handle("GET")

            def do_POST(self):
                self._handle("POST")

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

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
        return 404, {"error": "chemin inconnu"}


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
