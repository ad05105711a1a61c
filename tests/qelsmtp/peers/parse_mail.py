#!/usr/bin/python3
"""Reads a composed message with Python's email package, an independent MIME parser, and
prints what it found, one fact per line, for the mail tests to compare:

    type=<content type of the whole message>
    defects=<number of defects the parser reported, all parts>
    header:<Name>=<addresses joined by "," for address headers, else the text>
    part=<content type>|<file name or ->|<payload: text as repr, attachments as byte count>
    attachment:<file name>=match|mismatch      (for every --expect NAME=PATH)

    parse_mail.py MESSAGE [--expect NAME=PATH ...]
"""
import argparse
import email
import email.policy

ADDRESS_HEADERS = ("From", "To", "Cc", "Bcc", "Reply-To")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("message")
    ap.add_argument("--expect", action="append", default=[])
    a = ap.parse_args()
    with open(a.message, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    print("type=%s" % msg.get_content_type())
    defects = len(msg.defects)
    for part in msg.walk():
        if part is not msg:
            defects += len(part.defects)
    print("defects=%d" % defects)
    for name in ("Date", "From", "To", "Subject", "Cc", "Bcc", "Reply-To", "Return-Receipt-To"):
        if name not in msg:
            continue
        value = msg[name]
        if name in ADDRESS_HEADERS:
            value = ",".join(addr.addr_spec for addr in value.addresses)
        print("header:%s=%s" % (name, value))
    attachments = {}
    for part in msg.walk():
        if part.is_multipart():
            continue
        filename = part.get_filename()
        payload = part.get_payload(decode=True) or b""
        if filename:
            attachments[filename] = payload
            shown = "%d bytes" % len(payload)
        else:
            shown = repr(payload.decode("latin-1"))
        print("part=%s|%s|%s" % (part.get_content_type(), filename or "-", shown))
    for item in a.expect:
        name, path = item.split("=", 1)
        with open(path, "rb") as f:
            want = f.read()
        print("attachment:%s=%s" % (name, "match" if attachments.get(name) == want else "mismatch"))


if __name__ == "__main__":
    main()
