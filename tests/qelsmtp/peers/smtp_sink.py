#!/usr/bin/python3
"""A real SMTP server (Debian's python3-aiosmtpd) on a free loopback port for the mail tests.

Writes the port to --port-file once it listens; every message it receives becomes
msg-N.eml (the content as received) and msg-N.env (the envelope: "MAIL FROM:x" and one
"RCPT TO:y" line per recipient) in --out-dir. Stops when --out-dir/stop appears, or after
--max-seconds so that a crashed test never leaves it behind.
"""
import argparse
import asyncio
import os

from aiosmtpd.smtp import SMTP


class Store:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        n = self.count
        self.count += 1
        base = os.path.join(self.out_dir, "msg-%d" % n)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".env.tmp", "w") as f:
            f.write("MAIL FROM:%s\n" % envelope.mail_from)
            for r in envelope.rcpt_tos:
                f.write("RCPT TO:%s\n" % r)
        os.replace(base + ".eml.tmp", base + ".eml")
        os.replace(base + ".env.tmp", base + ".env")
        return "250 Message accepted for delivery"


async def main(args):
    store = Store(args.out_dir)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(store, data_size_limit=args.data_size_limit, hostname="sink.test"), "127.0.0.1", 0)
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
    asyncio.run(main(p.parse_args()))
