#!/usr/bin/python3
"""The baseline for composing: Python's email package builds the message the mail benchmark
builds (text part, one base64 attachment read from a file) and reports how long that took
and the process's peak memory.

    compose_email.py ATTACHMENT OUT
prints "seconds=<composition time> maxrss_kb=<peak resident size>"
"""
import resource
import sys
import time
from email import encoders
from email.mime.base import MIMEBase
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText


def main():
    path, out = sys.argv[1], sys.argv[2]
    t0 = time.perf_counter()
    msg = MIMEMultipart()
    msg["From"] = '"Bench" <bench@example.test>'
    msg["To"] = "sink@example.test"
    msg["Subject"] = "64 MB attachment"
    msg.attach(MIMEText("The attachment follows.", "plain", "iso-8859-1"))
    with open(path, "rb") as f:
        data = f.read()
    part = MIMEBase("application", "octet-stream")
    part.set_payload(data)
    encoders.encode_base64(part)
    part.add_header("Content-Disposition", "attachment", filename="payload.bin")
    msg.attach(part)
    text = msg.as_bytes()
    seconds = time.perf_counter() - t0
    with open(out, "wb") as f:
        f.write(text[:64])
    print("seconds=%f maxrss_kb=%d" % (seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))


if __name__ == "__main__":
    main()
