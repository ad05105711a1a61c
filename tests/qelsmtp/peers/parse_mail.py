#!/usr/bin/python3
"""Reads a composed message with Python's email package, an independent MIME parser, and
prints what it found, one fact per line, for the mail tests to compare:

    type=<content type of the whole message>
    defects=<number of defects the parser reported, all parts>
    header:<Name>=<addresses joined by "," for address headers, else the text>
    part=<content type>|<file name or ->|<payload: text as repr, attachments as byte count>
    attachment:<file name>=match|mismatch      (for every --expect NAME=PATH)
    text:<what>=<Python's ascii() of the decoded text>: Subject, From and To display names,
        every text part (with its transfer encoding) and every attachment's file name

    expect:<key>=match|mismatch ...           (for every --expect-text KEY=CHARSET:HEX; KEY is
        Subject, From, To, text/plain, text/html or filename; HEX the original bytes, decoded
        here with CHARSET, compared with what the parser decoded from the message)

    parse_mail.py MESSAGE [--expect NAME=PATH ...] [--expect-text KEY=CHARSET:HEX ...]
"""
import argparse
import email
import email.policy

ADDRESS_HEADERS = ("From", "To", "Cc", "Bcc", "Reply-To")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("message")
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--expect-text", action="append", default=[])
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
    if "Subject" in msg:
        print("text:Subject=%s" % ascii(str(msg["Subject"])))
    for name in ("From", "To"):
        if name in msg:
            print("text:%s=%s" % (name, ascii(",".join(addr.display_name for addr in msg[name].addresses))))
    decoded = {}
    if "Subject" in msg:
        decoded["Subject"] = str(msg["Subject"])
    for name in ("From", "To"):
        if name in msg:
            decoded[name] = ",".join(addr.display_name for addr in msg[name].addresses)
    for part in msg.walk():
        if part.is_multipart():
            continue
        if part.get_filename():
            decoded["filename"] = part.get_filename()
        elif part.get_content_maintype() == "text":
            decoded[part.get_content_type()] = part.get_content()
    for item in a.expect_text:
        key, spec = item.split("=", 1)
        charset, hexbytes = spec.split(":", 1)
        want = bytes.fromhex(hexbytes).decode(charset)
        got = decoded.get(key)
        if key.startswith("text/") and got is not None:
            got = got.replace("\r\n", "\n").rstrip("\n")
            want = want.replace("\r\n", "\n").rstrip("\n")
        print("expect:%s=%s got=%s want=%s" % (key, "match" if got == want else "mismatch", ascii(got), ascii(want)))
    for part in msg.walk():
        if part.is_multipart():
            continue
        if part.get_content_maintype() == "text" and not part.get_filename():
            print("text:part=%s|%s|%s" % (part.get_content_type(), part.get("Content-Transfer-Encoding", "-"),
                                          ascii(part.get_content())))
        elif part.get_filename():
            print("text:filename=%s" % ascii(part.get_filename()))
    for item in a.expect:
        name, path = item.split("=", 1)
        with open(path, "rb") as f:
            want = f.read()
        print("attachment:%s=%s" % (name, "match" if attachments.get(name) == want else "mismatch"))


if __name__ == "__main__":
    main()
