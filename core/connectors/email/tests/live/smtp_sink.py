"""SMTP sinks for the mail suite: implicit TLS, STARTTLS (AUTH offered only after it) and plain, each
asking for AUTH PLAIN or LOGIN with one account and writing every accepted envelope as JSON into a spool
folder. Usage: smtp_sink.py CERT KEY USER PASSWORD SPOOL SMTPS_PORT STARTTLS_PORT PLAIN_PORT"""
import asyncio
import itertools
import json
import os
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

cert, key, user, password, spool = sys.argv[1:6]
smtps_port, starttls_port, plain_port = (int(p) for p in sys.argv[6:9])
counter = itertools.count(1)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
          and auth_data.password.decode() == password)
    return AuthResult(success=ok, handled=False)


class Sink:
    def __init__(self, mode):
        self.mode = mode

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        with open(os.path.join(spool, "ehlo.txt"), "a") as f:
            f.write(hostname + "\n")
        return responses

    async def handle_DATA(self, server, session, envelope):
        record = {"mode": self.mode, "mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                  "data": envelope.original_content.decode("utf-8", "replace")}
        path = os.path.join(spool, "%04d.json" % next(counter))
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 OK"


context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
common = dict(hostname="127.0.0.1", authenticator=authenticator, auth_required=True,
              auth_exclude_mechanism=["CRAM-MD5"], data_size_limit=50 * 1024 * 1024)
controllers = [
    Controller(Sink("ssl"), port=smtps_port, ssl_context=context, auth_require_tls=False, **common),
    Controller(Sink("starttls"), port=starttls_port, tls_context=context, require_starttls=True, **common),
    Controller(Sink("none"), port=plain_port, auth_require_tls=False, **common),
]
for c in controllers:
    c.start()
try:
    asyncio.new_event_loop().run_forever()
finally:
    for c in controllers:
        c.stop()
