#!/usr/bin/python3
"""SMTP server for the e-mail tests: plain, TLS from the first byte or
STARTTLS, with AUTH LOGIN or AUTH PLAIN. Every mail it takes is written to
OUT/mail_N.eml, the mechanism of every successful login to OUT/auth.log.
Prints READY when it listens; ends on SIGTERM or when its stdin closes."""
import argparse
import os
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

ap = argparse.ArgumentParser()
ap.add_argument("--mode", choices=["plain", "tls", "starttls"], required=True)
ap.add_argument("--auth", choices=["login", "plain", "none"], default="none")
ap.add_argument("--host", default="127.0.0.1")
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--out", required=True)
ap.add_argument("--cert")
ap.add_argument("--key")
ap.add_argument("--user", default="user")
ap.add_argument("--password", default="secret")
args = ap.parse_args()

lock = threading.Lock()


class Handler:
    async def handle_DATA(self, server, session, envelope):
        with lock:
            n = len([f for f in os.listdir(args.out) if f.startswith("mail_")])
            with open(os.path.join(args.out, "mail_%d.eml" % n), "wb") as f:
                f.write(envelope.original_content)
            with open(os.path.join(args.out, "env_%d.txt" % n), "w") as f:
                f.write("%s\n%s\n" % (envelope.mail_from, ",".join(envelope.rcpt_tos)))
        return "250 OK queued"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword)
          and auth_data.login == args.user.encode()
          and auth_data.password == args.password.encode())
    if ok:
        with lock, open(os.path.join(args.out, "auth.log"), "a") as f:
            f.write(mechanism + "\n")
    return AuthResult(success=ok)


kw = dict(hostname=args.host, port=args.port, decode_data=False)
if args.auth != "none":
    kw["authenticator"] = authenticator
    # With TLS from the first byte the server does not count the session as
    # TLS for this rule, so it is only asked of STARTTLS sessions.
    kw["auth_require_tls"] = args.mode == "starttls"
    kw["auth_exclude_mechanism"] = ["PLAIN"] if args.auth == "login" else ["LOGIN"]
if args.mode != "plain":
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)
    if args.mode == "tls":
        kw["ssl_context"] = ctx
    else:
        kw["tls_context"] = ctx
        kw["require_starttls"] = True

controller = Controller(Handler(), **kw)
controller.start()
print("READY", flush=True)
# SIGTERM keeps its default action and ends the server at once: every mail
# is on disk before its 250 is sent. (An Event set from a signal handler
# could deadlock against the other waker.)
sys.stdin.read()
controller.stop()
