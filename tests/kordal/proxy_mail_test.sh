#!/bin/sh
# "qelSMTP.server" driven by host code through the automation proxy: registered with
# `kordal regsvr` in a scratch registry, the client (proxy_mail_client) creates it by ProgID and
# sends a mail to a real SMTP server (aiosmtpd on loopback), and Python's email package checks
# what the server received.
#   proxy_mail_test.sh KORDAL LIBQELSMTP CLIENT SOURCE-DIR PYTHON
set -u
kordal=$1 library=$2 client=$3 top=$4 python=$5
. "$top/tests/qelsmtp/peers/mail_test_setup.sh"
mail_test_setup proxy-mail "$kordal" "$library" "$top" "$python" 100

"$client" "$(cat "$work/port")" || { echo "FAILED: the client's checks"; exit 1; }
for _ in $(seq 1 100); do [ -e "$work/sink/msg-0.env" ] && break; sleep 0.05; done
[ -e "$work/sink/msg-0.env" ] || { echo "FAILED: the server received no message"; exit 1; }

"$python" - "$work/sink" <<'PY'
import email, email.policy, os, sys
sink = sys.argv[1]
msg = email.message_from_binary_file(open(os.path.join(sink, "msg-0.eml"), "rb"), policy=email.policy.default)
env = open(os.path.join(sink, "msg-0.env")).read().split("\n")
problems = []
def expect(what, got, want):
    if got != want:
        problems.append("%s: got %r, want %r" % (what, got, want))
expect("subject", str(msg["Subject"]), "Sent through the Kordal proxy")
expect("from", msg["From"].addresses[0].addr_spec, "sender@example.test")
expect("from name", msg["From"].addresses[0].display_name, "Proxy Client")
expect("to", sorted(a.addr_spec for a in msg["To"].addresses), ["bob@example.test", "carol@example.test"])
expect("cc", [a.addr_spec for a in msg["Cc"].addresses], ["copy@example.test"])
expect("envelope recipients", sorted(l[8:].strip("<>") for l in env if l.startswith("RCPT TO:")),
       ["bob@example.test", "carol@example.test", "copy@example.test"])
body = msg.get_body(("plain",))
text = body.get_content() if body is not None else ""
expect("text body", [l.rstrip("\r") for l in text.strip().split("\n")], ["First line", "second line"])
if problems:
    print("FAILED:\n  " + "\n  ".join(problems))
    sys.exit(1)
print("ok: the proxy's mail arrived as sent")
PY
