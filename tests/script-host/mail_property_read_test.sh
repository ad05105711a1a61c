#!/bin/sh
# Reading a method of "qelSMTP.server" as a property never runs it: a script reads `sendmail`
# (and the other methods) as properties, then calls `sendmail` once, against a real SMTP server
# (aiosmtpd on loopback). Exactly one message must arrive, the one the call sent. The server
# does not describe itself through IDispatch::GetTypeInfo; its registered type library does.
#   mail_property_read_test.sh KORDAL LIBQELSMTP SOURCE-DIR PYTHON
set -u
kordal=$1 library=$2 top=$3 python=$4
. "$top/tests/qelsmtp/peers/mail_test_setup.sh"
mail_test_setup mail-read "$kordal" "$library" "$top" "$python" 60

"$kordal" run - "127.0.0.1:$(cat "$work/port")" <<'LUA' || { echo "FAILED: the script exited with $?"; exit 1; }
local mail = com.CreateObject("qelSMTP.server")
mail.mailHost = arg[1]
mail.FromAddress = "reader@example.test"
mail.toAddress = "target@example.test"
mail.TextBody = "body"
mail.subject = "read as a property"
local failed = false
for _, name in ipairs({"sendmail", "SendMail", "AddAttachment", "debugme"}) do
  local value = mail[name]
  if type(value) ~= "function" then
    print(string.format("FAILED: mail.%s read as a %s, not as a method", name, type(value)))
    failed = true
  end
end
if mail.subject ~= "read as a property" then print("FAILED: the subject does not read back"); failed = true end
mail.subject = "sent by the call"
local result = mail:sendmail("mail_property_read_test")
if result ~= 1 then print("FAILED: sendmail returned " .. tostring(result)); failed = true end
os.exit(not failed, true)
LUA

# sendmail returns after the server's reply to the message, which comes after the server wrote it.
count=$(ls "$work/sink" | grep -c '^msg-.*\.eml$')
[ "$count" -eq 1 ] || { echo "FAILED: $count messages arrived, want 1 (the read sent one)"; ls "$work/sink"; exit 1; }
"$python" - "$work/sink/msg-0.eml" <<'PY'
import email, email.policy, sys
msg = email.message_from_binary_file(open(sys.argv[1], "rb"), policy=email.policy.default)
if str(msg["Subject"]) != "sent by the call":
    print("FAILED: the message that arrived has the subject %r" % str(msg["Subject"]))
    sys.exit(1)
PY
