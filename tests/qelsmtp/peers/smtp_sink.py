#!/usr/bin/python3
"""A real SMTP server (Debian's python3-aiosmtpd) on a free loopback port for the mail tests.

Writes the port to --port-file once it listens; every message it receives becomes
msg-N.eml (the content as received) and msg-N.env (the envelope: "MAIL FROM:x" and one
"RCPT TO:y" line per recipient) in --out-dir. Stops when --out-dir/stop appears, or after
--max-seconds so that a crashed test never leaves it behind.

With --cert and --key it speaks TLS: --mode starttls offers STARTTLS (and requires it before
MAIL), --mode tls wraps the connection from the first byte. With --auth-user and
--auth-password it offers AUTH (PLAIN and LOGIN, less those named by --auth-exclude) and
requires it. The envelope file then also records "TLS:yes|no", "AUTH:<login>|-" and the MAIL
parameters ("MAIL OPTIONS:BODY=8BITMIME"). --discard keeps no message content (benchmarks).
"""
import argparse
import asyncio
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Store:
    def __init__(self, out_dir, discard=False):
        self.out_dir = out_dir
        self.count = 0
        self.discard = discard

    async def handle_DATA(self, server, session, envelope):
        n = self.count
        self.count += 1
        base = os.path.join(self.out_dir, "msg-%d" % n)
        with open(base + ".eml.tmp", "wb") as f:
            if not self.discard:
                f.write(envelope.original_content or envelope.content)
        with open(base + ".env.tmp", "w") as f:
            f.write("MAIL FROM:%s\n" % envelope.mail_from)
            for r in envelope.rcpt_tos:
                f.write("RCPT TO:%s\n" % r)
            if self.tls_info:
                transport = getattr(server, "transport", None)
                wrapped = transport is not None and transport.get_extra_info("ssl_object") is not None
                f.write("TLS:%s\n" % ("yes" if session.ssl or wrapped else "no"))
                login = session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else "-"
                f.write("AUTH:%s\n" % login)
                f.write("MAIL OPTIONS:%s\n" % " ".join(envelope.mail_options))
        os.replace(base + ".eml.tmp", base + ".eml")
        os.replace(base + ".env.tmp", base + ".env")
        return "250 Message accepted for delivery"


def make_authenticator(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)
    return authenticate


async def main(args):
    store = Store(args.out_dir, args.discard)
    store.tls_info = bool(args.cert or args.auth_user or args.record_options)
    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    options = dict(data_size_limit=args.data_size_limit, hostname="sink.test")
    if context and args.mode == "starttls":
        options.update(tls_context=context, require_starttls=True)
    if args.auth_user:
        options.update(authenticator=make_authenticator(args.auth_user, args.auth_password), auth_required=True,
                       auth_require_tls=args.mode == "starttls",
                       auth_exclude_mechanism=args.auth_exclude or None)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(store, **options), "127.0.0.1", 0,
        ssl=context if args.mode == "tls" else None)
    port = server.sockets[0].getsockname()[1]
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.replace(args.port_file + ".tmp", args.port_file)
    stop = os.path.join(args.out_dir, "stop")
    waited = 0.0
    while os.path.isdir(args.out_dir) and not os.path.exists(stop) and waited < args.max_seconds:
        await asyncio.sleep(0.05)
        waited += 0.05
    server.close()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--out-dir", required=True)
    p.add_argument("--max-seconds", type=float, default=120)
    p.add_argument("--data-size-limit", type=int, default=256 * 1024 * 1024)
    p.add_argument("--mode", choices=("plain", "starttls", "tls"), default="plain")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--auth-user")
    p.add_argument("--auth-password")
    p.add_argument("--auth-exclude", action="append", default=[])
    p.add_argument("--record-options", action="store_true")
    p.add_argument("--discard", action="store_true")
    asyncio.run(main(p.parse_args()))
