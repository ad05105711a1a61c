#!/usr/bin/python3
"""A local SMTP sink for the submission benchmark: answers every command with a success
reply, reads the message data in large pieces and throws it away, so that the client's own
cost is what the benchmark sees. Serves connections one after another until OUT_DIR/stop
appears (or 600 s pass); writes its port to PORT_FILE.

    fast_sink.py PORT_FILE OUT_DIR
"""
import os
import socket
import sys
import time


def serve(conn):
    conn.sendall(b"220 sink ready\r\n")
    buf = b""
    in_data = False
    while True:
        chunk = conn.recv(1 << 20)
        if not chunk:
            return
        buf += chunk
        while True:
            if in_data:
                end = buf.find(b"\r\n.\r\n")
                if end < 0:
                    buf = buf[-4:]
                    break
                buf = buf[end + 5:]
                in_data = False
                conn.sendall(b"250 queued\r\n")
                continue
            eol = buf.find(b"\r\n")
            if eol < 0:
                break
            line, buf = buf[:eol], buf[eol + 2:]
            verb = line[:4].upper()
            if verb == b"DATA":
                conn.sendall(b"354 go ahead\r\n")
                in_data = True
                buf = b"\r\n" + buf  # the first line may be "." too
            elif verb == b"QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            elif verb in (b"HELO", b"EHLO"):
                conn.sendall(b"250 sink\r\n")
            else:
                conn.sendall(b"250 ok\r\n")


def main():
    port_file, out_dir = sys.argv[1], sys.argv[2]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    srv.settimeout(0.2)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    end = time.time() + 600
    while time.time() < end and os.path.isdir(out_dir) and not os.path.exists(os.path.join(out_dir, "stop")):
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        conn.settimeout(30)
        try:
            serve(conn)
        except OSError:
            pass
        conn.close()


if __name__ == "__main__":
    main()
