#!/usr/bin/python3
"""Scripted SMTP peers on a free loopback port, for what a real server won't do on demand.

    scripted_peer.py --scenario NAME --port-file F --record R [--max-seconds S]

Serves one connection with the scenario's behaviour, then writes every byte the client sent
to R (atomically, once the connection is over). Scenarios:
  normal       a well-behaved server
  helo502      answers HELO with 502
  data554      refuses the message after the end of data with 554
  est          greets with "(EST)" and no reply code
  split        multi-line replies cut into small pieces sent apart
  merged       several replies in one segment (greeting with HELO's reply, 250 with 221)
  silent       accepts and never says anything
  close_mid    closes the connection when MAIL FROM arrives
  huge         greets with 1 MB without a line end
  never_accept never completes the TCP connection (its accept queue is kept full)
  ehlo_no_starttls  answers EHLO offering AUTH PLAIN LOGIN and 8BITMIME, but not STARTTLS
  ehlo_7bit    answers EHLO without 8BITMIME (an 8-bit body must come as quoted-printable)
"""
import argparse
import os
import socket
import time


class Peer:
    def __init__(self, conn, deadline):
        self.conn = conn
        self.deadline = deadline
        self.buf = b""
        self.record = bytearray()

    def _fill(self):
        self.conn.settimeout(max(0.05, self.deadline - time.time()))
        try:
            data = self.conn.recv(65536)
        except (socket.timeout, OSError):
            return False
        if not data:
            return False
        self.record += data
        self.buf += data
        return True

    def line(self):
        while b"\n" not in self.buf:
            if not self._fill():
                return None
        i = self.buf.index(b"\n") + 1
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def data(self):
        while b"\r\n.\r\n" not in self.buf:
            if not self._fill():
                return None
        i = self.buf.index(b"\r\n.\r\n") + 5
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def drain(self):
        while self._fill():
            self.buf = b""

    def send(self, data, pieces=1, pause=0.0):
        if pieces <= 1:
            self.conn.sendall(data)
            return
        step = max(1, len(data) // pieces)
        for i in range(0, len(data), step):
            self.conn.sendall(data[i:i + step])
            time.sleep(pause)


def dialog(p, greeting=b"220 peer ready\r\n", helo=b"250 hello\r\n", end=b"250 queued\r\n",
           quit=b"221 bye\r\n", pieces=1, pause=0.0, close_on=None, ehlo=None):
    if greeting:
        p.send(greeting, pieces, pause)
    while True:
        cmd = p.line()
        if cmd is None:
            return
        verb = cmd[:4].upper()
        if close_on and verb == close_on:
            return
        if verb == b"HELO":
            if helo:
                p.send(helo, pieces, pause)
        elif verb == b"EHLO" and ehlo:
            p.send(ehlo, pieces, pause)
        elif verb == b"AUTH":
            p.send(b"235 accepted\r\n")
        elif verb == b"STAR":
            p.send(b"454 TLS not available\r\n")
        elif verb in (b"MAIL", b"RCPT"):
            p.send(b"250-ok\r\n250 accepted\r\n", pieces, pause)
        elif verb == b"DATA":
            p.send(b"354 go ahead\r\n", pieces, pause)
            if p.data() is None:
                return
            if end:
                p.send(end, pieces, pause)
        elif verb == b"QUIT":
            if quit:
                p.send(quit, pieces, pause)
            return
        else:
            p.send(b"500 what\r\n")


SCENARIOS = {
    "normal": lambda p: dialog(p),
    "helo502": lambda p: dialog(p, helo=b"502 command not implemented\r\n"),
    "data554": lambda p: dialog(p, end=b"554 transaction failed\r\n"),
    "est": lambda p: dialog(p, greeting=b"(EST)\r\n"),
    "split": lambda p: dialog(p, greeting=b"220-peer\r\n220-second line\r\n220 ready\r\n",
                              helo=b"250-hello\r\n250-PIPELINING\r\n250 8BITMIME\r\n", pieces=7, pause=0.03),
    "merged": lambda p: dialog(p, greeting=b"220 peer ready\r\n250 hello\r\n", helo=None,
                               end=b"250 queued\r\n221 bye\r\n", quit=None),
    "silent": lambda p: p.drain(),
    "close_mid": lambda p: dialog(p, close_on=b"MAIL"),
    "huge": lambda p: (p.send(b"A" * (1024 * 1024)), p.drain()),
    "ehlo_no_starttls": lambda p: dialog(p, ehlo=b"250-peer\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n"),
    "ehlo_7bit": lambda p: dialog(p, ehlo=b"250-peer\r\n250 SIZE 100000000\r\n"),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--max-seconds", type=float, default=30)
    a = ap.parse_args()
    deadline = time.time() + a.max_seconds
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    keep = []
    if a.scenario == "never_accept":
        srv.listen(0)
        port = srv.getsockname()[1]
        for _ in range(3):
            c = socket.socket()
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", port))
            except BlockingIOError:
                pass
            keep.append(c)
        time.sleep(0.1)
    else:
        srv.listen(4)
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.replace(a.port_file + ".tmp", a.port_file)
    record = b""
    if a.scenario == "never_accept":
        stop = a.record + ".stop"
        while time.time() < deadline and not os.path.exists(stop) and os.path.isdir(os.path.dirname(a.record) or "."):
            time.sleep(0.05)
    else:
        srv.settimeout(max(0.1, deadline - time.time()))
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            conn = None
        if conn:
            p = Peer(conn, deadline)
            try:
                SCENARIOS[a.scenario](p)
            except OSError:
                pass
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
            record = bytes(p.record)
    try:
        with open(a.record + ".tmp", "wb") as f:
            f.write(record)
        os.replace(a.record + ".tmp", a.record)
    except OSError:
        pass  # the test is over and its directory gone


if __name__ == "__main__":
    main()
