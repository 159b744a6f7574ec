#!/usr/bin/env python3
"""Loopback SMTP server for the e-mail tests (aiosmtpd).

Listens on 127.0.0.1 on a free port, prints "PORT <n>" on standard output
once ready, and stores every accepted message as <n>.eml in --spool with its
envelope in <n>.json. Stops when its standard input closes.

  --mode starttls|tls|plain   STARTTLS required, implicit TLS, or clear text
  --cert/--key                the server certificate (PEM)
  --auth USER:PASSWORD        the only login accepted (AUTH PLAIN / LOGIN);
                              without it no AUTH is offered
  --noop-error                answers NOOP with 502
"""
import argparse
import json
import os
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, spool):
        self.spool = spool
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.spool, str(self.count))
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".json", "w") as f:
            login = session.auth_data if session.authenticated else None
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                       "login": login.decode() if isinstance(login, bytes) else login}, f)
        os.rename(base + ".eml.part", base + ".eml")
        return "250 2.0.0 Ok: queued as OSTREL%d" % self.count


class NoopErrorSMTP(SMTP):
    async def smtp_NOOP(self, arg):
        await self.push("502 5.5.1 NOOP refused here")


class FreePortController(Controller):
    """Binds port 0 and reads the port the kernel chose."""

    noop_error = False

    def _trigger_server(self):
        self.port = self.server.sockets[0].getsockname()[1]
        super()._trigger_server()

    def factory(self):
        cls = NoopErrorSMTP if self.noop_error else SMTP
        return cls(self.handler, **self.SMTP_kwargs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", default="starttls")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--auth")
    ap.add_argument("--spool", required=True)
    ap.add_argument("--noop-error", action="store_true")
    a = ap.parse_args()

    ctx = None
    if a.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)

    user, password = (a.auth.split(":", 1) if a.auth else (None, None))

    def authenticator(server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword) and user is not None:
            if auth_data.login.decode() == user and auth_data.password.decode() == password:
                return AuthResult(success=True, auth_data=auth_data.login)
        return AuthResult(success=False, handled=False)

    kwargs = {}
    if a.auth:
        kwargs["authenticator"] = authenticator
        # implicit TLS is TLS from the first byte: aiosmtpd only knows of STARTTLS
        kwargs["auth_require_tls"] = a.mode == "starttls"
    else:
        # no --auth: the server offers no AUTH at all
        kwargs["auth_exclude_mechanism"] = ["LOGIN", "PLAIN"]
    if a.mode == "starttls":
        kwargs["tls_context"] = ctx
        kwargs["require_starttls"] = True
    ckw = dict(hostname="127.0.0.1", port=0)
    if a.mode == "tls":
        ckw["ssl_context"] = ctx
    controller = FreePortController(Handler(a.spool), server_kwargs=kwargs, **ckw)
    controller.noop_error = a.noop_error
    controller.start()
    print("PORT %d" % controller.port, flush=True)
    try:
        sys.stdin.read()
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
