#!/bin/sh
# The mail example (examples/scripts/send-mail.lua) against a real SMTP server (aiosmtpd on
# loopback), with "qelSMTP.server" registered by `kordal regsvr` in a scratch registry; the
# message the server received is read back with Python's email package.
#   mail_example_test.sh KORDAL LIBQELSMTP SOURCE-DIR PYTHON
set -u
kordal=$1 library=$2 top=$3 python=$4
. "$top/tests/qelsmtp/peers/mail_test_setup.sh"
mail_test_setup mail-example "$kordal" "$library" "$top" "$python" 60

printf 'Quarterly figures\r\nnorth;120\r\nsouth;95\r\n' >"$work/figures.csv"
"$kordal" run "$top/examples/scripts/send-mail.lua" "127.0.0.1:$(cat "$work/port")" "$work/figures.csv" \
  || { echo "FAILED: the mail script exited with $?"; exit 1; }
for _ in $(seq 1 100); do [ -e "$work/sink/msg-0.env" ] && break; sleep 0.05; done
[ -e "$work/sink/msg-0.env" ] || { echo "FAILED: the server received no message"; exit 1; }

"$python" - "$work/sink/msg-0.eml" "$work/sink/msg-0.env" "$work/figures.csv" <<'PY'
import email, email.policy, sys
msg = email.message_from_binary_file(open(sys.argv[1], "rb"), policy=email.policy.default)
envelope = open(sys.argv[2]).read().split("\n")
problems = []
def expect(what, got, want):
    if got != want:
        problems.append("%s: got %r, want %r" % (what, got, want))
expect("subject", str(msg["Subject"]), "Hello from a Lua script")
expect("from", msg["From"].addresses[0].addr_spec, "demo@example.test")
expect("to", sorted(a.addr_spec for a in msg["To"].addresses), ["bob@example.test", "carol@example.test"])
expect("envelope recipients", sorted(l[8:] for l in envelope if l.startswith("RCPT TO:")),
       ["blind@example.test", "bob@example.test", "carol@example.test", "copy@example.test"])
expect("Bcc hidden", msg["Bcc"], None)
files = {p.get_filename(): p.get_payload(decode=True) for p in msg.iter_attachments()}
expect("attachment", files.get("figures.csv"), open(sys.argv[3], "rb").read())
body = msg.get_body(("plain",))
expect("text body", body is not None and "sent from a Lua script" in body.get_content(), True)
for p in problems: print("FAILED", p)
sys.exit(1 if problems else 0)
PY
