"""The sending routes of the office-server double, plugged into its route table.

A practitioner's own computer creates, lists and withdraws sendings with its
bearer token; a colleague picks one up through the relay with the secret of
its code (header X-Ostrel-Envoi-Secret), end to end over TLS.

    POST   /envois             NouvelEnvoi -> EnvoiCree (secret, control symbols
                               computed for the certificate being served)
    GET    /envois             [EnvoiResume]
    DELETE /envois/<id>        204; the sending becomes "annule"
    GET    /envoi              RetraitEnvoi, or {"refus": code}
    GET    /envoi/fichier/<h>  the original's bytes; "Range: bytes=N-" answers
                               206, N at or past the end answers 416
    POST   /envoi/termine      204; the sending becomes "retire"

Refusals: an unknown secret answers 404 {"refus": "inconnu"}; a sending that
expired, was picked up or withdrawn answers 410 {"refus": "expire" | "retire"
| "annule"}; a missing original 410 {"refus": "vide"}.

Switches (POST /_double/envois on the HTTPS port, JSON body, any subset):
    {"contenu": {"casId", "titre", "catalogue", "format", "appli",
                 "identiteGardee", "emetteur", "lignes": [...],
                 "originaux": {"<h>": "<base64>"}, "tailles": {"<h>": N|null}}}
        what the next created sendings hold (an empty sending otherwise)
    {"etat": {"<id>": "attente"|"expire"|"retire"|"annule"}}
    {"cut_after": N}       the next original sent stops after N bytes of body
                           and the connection closes (null: never)
    {"ignore_range": bool} answer the whole file (200) despite Range
    {"refuse_termine": bool}  POST /envoi/termine answers 500
    {"secret": "..."}      the secret the next creation answers (tests of
                           malformed codes)
    {"controle_cert": name}  compute the control symbols for another of the
                           double's certificates (null: the one served)
    {"put": {"<h>": "<base64>"}}  replace an original's bytes in every sending
GET /_double/envois answers the whole store (sendings with their secrets).
"""
import base64
import datetime
import hashlib
import json
import secrets
import threading
import uuid

ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
CONTROL_TAG = b"ostrel-envoi-controle-v1"


def controle(secret, fingerprint):
    """The 8 control symbols of a secret and a certificate fingerprint."""
    data = CONTROL_TAG + b"\0" + secret.encode() + b"\0" + fingerprint.strip().lower().encode()
    n = int.from_bytes(hashlib.sha256(data).digest()[:5], "big")
    return "".join(ALPHABET[(n >> (35 - 5 * i)) & 31] for i in range(8))


def _now(days=0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


class EnvoiStore:
    def __init__(self):
        self.lock = threading.Lock()
        self.envois = {}  # id -> sending (insertion order kept)
        self.contenu = None
        self.cut_after = None
        self.ignore_range = False
        self.refuse_termine = False
        self.next_secret = None
        self.controle_cert = None


def _store(state):
    with state.lock:
        if not hasattr(state, "envoi_store"):
            state.envoi_store = EnvoiStore()
        return state.envoi_store


def _authorised(h, state):
    auth = h.headers.get("Authorization", "")
    with state.lock:
        return auth.startswith("Bearer ") and auth[7:] in state.tokens


def _resume(e):
    return {"id": e["id"], "titre": e["titre"], "creeLe": e["creeLe"], "expireLe": e["expireLe"], "etat": e["etat"],
            "retireLe": e["retireLe"], "photos": e["photos"], "poids": e["poids"], "octetsServis": e["octetsServis"],
            "identiteGardee": e["identiteGardee"]}


def route_envois_post(h, state):
    if not _authorised(h, state):
        return h.answer_json(401, {"error": "jeton inconnu"})
    try:
        req = json.loads(h.body or b"{}")
        for key in ("photoIds", "titre", "garderIdentite", "jours", "emetteur", "catalogue", "appli"):
            req[key]
    except (ValueError, KeyError, TypeError):
        return h.answer_json(400, {"error": "requête illisible"})
    store = _store(state)
    served = state.cert()
    with store.lock:
        contenu = store.contenu or {}
        secret = store.next_secret or "".join(secrets.choice(ALPHABET) for _ in range(12))
        store.next_secret = None
        fingerprint = served["fingerprint"]
        if store.controle_cert:
            fingerprint = state.certs[store.controle_cert]["fingerprint"]
        originaux = {k: base64.b64decode(v) for k, v in (contenu.get("originaux") or {}).items()}
        tailles = contenu.get("tailles") or {}
        fichiers = []
        for k, data in originaux.items():
            f = {"empreinte": k}
            taille = tailles.get(k, len(data))
            if taille is not None:
                f["taille"] = taille
            fichiers.append(f)
        lignes = contenu.get("lignes") or []
        photos = sum(1 for l in lignes if l.get("table") == "photos") if lignes else len(req["photoIds"])
        envoi = {
            "id": str(uuid.uuid4()), "secret": secret, "titre": req["titre"], "creeLe": _now(),
            "expireLe": _now(req["jours"] if req["jours"] < 3650 else 3650), "etat": "attente", "retireLe": None,
            "photos": photos, "poids": sum(len(d) for d in originaux.values()), "octetsServis": 0,
            "identiteGardee": contenu.get("identiteGardee", bool(req["garderIdentite"])),
            "format": contenu.get("format", 1), "catalogue": contenu.get("catalogue", req["catalogue"]),
            "appli": contenu.get("appli", req["appli"]), "casId": contenu.get("casId", str(uuid.uuid4())),
            "emetteur": contenu.get("emetteur", req["emetteur"]), "lignes": lignes, "fichiers": fichiers,
            "originaux": originaux, "demande": req,
        }
        store.envois[envoi["id"]] = envoi
    h.answer_json(200, {"id": envoi["id"], "secret": secret, "controle": controle(secret, fingerprint),
                        "expireLe": envoi["expireLe"], "photos": envoi["photos"], "poids": envoi["poids"],
                        "avertissements": contenu.get("avertissements", [])})


def route_envois_get(h, state):
    if not _authorised(h, state):
        return h.answer_json(401, {"error": "jeton inconnu"})
    store = _store(state)
    with store.lock:
        listing = [_resume(e) for e in store.envois.values()]
    h.answer_json(200, listing)


def route_envois_delete(h, state):
    if not _authorised(h, state):
        return h.answer_json(401, {"error": "jeton inconnu"})
    ident = h.path.split("?", 1)[0][len("/envois/"):]
    store = _store(state)
    with store.lock:
        e = store.envois.get(ident)
        if e is None:
            return h.answer_json(404, {"error": "envoi inconnu"})
        if e["etat"] == "attente":
            e["etat"] = "annule"
    h.answer(204, b"", "application/json")


def _sending_of(h, state):
    """The sending named by the secret header, or None after answering its refusal."""
    secret = h.headers.get("X-Ostrel-Envoi-Secret", "")
    store = _store(state)
    with store.lock:
        found = next((e for e in store.envois.values() if e["secret"] == secret), None)
    if found is None:
        h.answer_json(404, {"refus": "inconnu"})
        return None
    if found["etat"] != "attente":
        h.answer_json(410, {"refus": found["etat"]})
        return None
    return found


def route_envoi_get(h, state):
    e = _sending_of(h, state)
    if e is None:
        return
    keys = ("format", "catalogue", "appli", "creeLe", "casId", "titre", "photos", "poids")
    answer = {k: e[k] for k in keys}
    answer.update({"identiteGardee": e["identiteGardee"], "emetteur": e["emetteur"], "lignes": e["lignes"],
                   "fichiers": e["fichiers"]})
    h.answer_json(200, answer)


def route_envoi_fichier(h, state):
    e = _sending_of(h, state)
    if e is None:
        return
    key = h.path.split("?", 1)[0][len("/envoi/fichier/"):]
    store = _store(state)
    with store.lock:
        data = e["originaux"].get(key)
        cut = store.cut_after
        if data is not None:
            store.cut_after = None
        ignore_range = store.ignore_range
    if data is None:
        return h.answer_json(410, {"refus": "vide"})
    sent = h.answer_ranged(data, cut, ignore_range)
    with store.lock:
        e["octetsServis"] += sent


def route_envoi_termine(h, state):
    e = _sending_of(h, state)
    if e is None:
        return
    store = _store(state)
    with store.lock:
        if store.refuse_termine:
            return h.answer_json(500, {"error": "indisponible"})
        e["etat"] = "retire"
        e["retireLe"] = _now()
    h.answer(204, b"", "application/json")


def route_switches(h, state):
    store = _store(state)
    body = json.loads(h.body or b"{}")
    with store.lock:
        if "contenu" in body:
            store.contenu = body["contenu"]
        for ident, etat in (body.get("etat") or {}).items():
            if ident in store.envois:
                store.envois[ident]["etat"] = etat
        if "cut_after" in body:
            store.cut_after = body["cut_after"]
        if "ignore_range" in body:
            store.ignore_range = bool(body["ignore_range"])
        if "refuse_termine" in body:
            store.refuse_termine = bool(body["refuse_termine"])
        if "secret" in body:
            store.next_secret = body["secret"]
        if "controle_cert" in body:
            store.controle_cert = body["controle_cert"]
        for key, b64 in (body.get("put") or {}).items():
            for e in store.envois.values():
                if key in e["originaux"]:
                    e["originaux"][key] = base64.b64decode(b64)
    h.answer_json(200, {"ok": True})


def route_switches_get(h, state):
    store = _store(state)
    with store.lock:
        dump = [dict(_resume(e), secret=e["secret"], demande=e["demande"]) for e in store.envois.values()]
    h.answer_json(200, dump)


def install(routes, handler):
    """Adds the sending routes to the double's table."""
    routes[("POST", "/envois")] = route_envois_post
    routes[("GET", "/envois")] = route_envois_get
    routes[("DELETE", "/envois/")] = route_envois_delete
    routes[("GET", "/envoi")] = route_envoi_get
    routes[("GET", "/envoi/fichier/")] = route_envoi_fichier
    routes[("POST", "/envoi/termine")] = route_envoi_termine
    routes[("POST", "/_double/envois")] = route_switches
    routes[("GET", "/_double/envois")] = route_switches_get
