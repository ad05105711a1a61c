#!/bin/sh
# End to end through COM: "qelSMTP.server" is registered with `kordal regsvr` in a scratch
# registry, the outside C client (mail_com_client) drives it through IDispatch against a real
# SMTP server (aiosmtpd on loopback), and Python's email package checks what the server received.
#   mail_com_test.sh KORDAL LIBQELSMTP CLIENT SOURCE-DIR PYTHON
set -u
kordal=$1 library=$2 client=$3 top=$4 python=$5
. "$top/tests/qelsmtp/peers/mail_test_setup.sh"
mail_test_setup mail-com "$kordal" "$library" "$top" "$python" 100

# An attachment with every byte value, CR LF and a line that begins with a dot.
"$python" -c "import sys; sys.stdout.buffer.write(bytes(range(256)) * 3 + b'\r\n.dot\r\n')" >"$work/blob.bin"
"$client" "$(cat "$work/port")" "$work/blob.bin" || { echo "FAILED: the client's checks"; exit 1; }
for _ in $(seq 1 100); do [ -e "$work/sink/msg-1.env" ] && break; sleep 0.05; done
[ -e "$work/sink/msg-0.env" ] || { echo "FAILED: the server received no message"; exit 1; }

"$python" - "$work/sink" "$work/blob.bin" <<'PY'
import email, email.policy, os, sys
sink, blob = sys.argv[1], sys.argv[2]
def load(n):
    msg = email.message_from_binary_file(open(os.path.join(sink, "msg-%d.eml" % n), "rb"), policy=email.policy.default)
    env = open(os.path.join(sink, "msg-%d.env" % n)).read().split("\n")
    return msg, env
problems = []
def expect(what, got, want):
    if got != want:
        problems.append("%s: got %r, want %r" % (what, got, want))
msg, env = load(0)
expect("subject", str(msg["Subject"]), "Sent through IDispatch")
expect("from", msg["From"].addresses[0].addr_spec, "sender@example.test")
expect("to", sorted(a.addr_spec for a in msg["To"].addresses), ["bob@example.test", "carol@example.test"])
expect("cc", [a.addr_spec for a in msg["Cc"].addresses], ["copy@example.test"])
expect("envelope recipients", sorted(l[8:].strip("<>") for l in env if l.startswith("RCPT TO:")),
       ["blind@example.test", "bob@example.test", "carol@example.test", "copy@example.test"])
expect("Bcc only in the envelope", msg["Bcc"], None)
expect("blind address nowhere in the message", b"blind@example.test" in open(os.path.join(sink, "msg-0.eml"), "rb").read(), False)
body = msg.get_body(("plain",))
text = body.get_content() if body is not None else ""
expect("dot line intact", ".a line that begins with a dot" in text.split("\n") or ".a line that begins with a dot\r" in text.split("\n"), True)
expect("two dots intact", any(l.rstrip("\r") == "..two dots" for l in text.split("\n")), True)
files = {p.get_filename(): p.get_payload(decode=True) for p in msg.iter_attachments()}
expect("attachment bytes", files.get("blob.bin"), open(blob, "rb").read())
if os.path.exists(os.path.join(sink, "msg-1.eml")):
    inj, env1 = load(1)
    raw = open(os.path.join(sink, "msg-1.eml"), "rb").read()
    expect("no injected Bcc header", inj["Bcc"], None)
    expect("no injected recipient", any("evil" in l for l in env1), False)
    expect("subject on one header line", "\n" in str(inj["Subject"] or ""), False)
for p in problems: print("FAILED", p)
if not problems: print("the server received what the client sent")
sys.exit(1 if problems else 0)
PY
