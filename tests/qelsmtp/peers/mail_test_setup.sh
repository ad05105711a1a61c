# Sourced by the end-to-end mail tests (POSIX sh). mail_test_setup makes a scratch folder ($work,
# removed at exit) with a registry of its own, registers "qelSMTP.server" in it with
# `kordal regsvr`, and starts the SMTP sink (aiosmtpd on loopback) on a free port, whose number
# it writes to $work/port; the messages the sink receives land in $work/sink.
#   mail_test_setup NAME KORDAL LIBQELSMTP SOURCE-DIR PYTHON MAX-SECONDS
mail_test_setup() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  sink_pid=
  trap mail_test_cleanup EXIT
  export KORDAL_REGISTRY="$work/registry.db" QELSMTP_DIR="$work"

  "$2" regsvr "$3" >"$work/regsvr.out" 2>&1 || { echo "FAILED: kordal regsvr $3"; cat "$work/regsvr.out"; exit 1; }

  mkdir -p "$work/sink"
  "$5" "$4/tests/qelsmtp/peers/smtp_sink.py" --port-file "$work/port" --out-dir "$work/sink" \
    --max-seconds "$6" >"$work/sink.log" 2>&1 &
  sink_pid=$!
  for _ in $(seq 1 200); do [ -s "$work/port" ] && break; sleep 0.05; done
  [ -s "$work/port" ] || { echo "FAILED: the SMTP server did not start"; cat "$work/sink.log"; exit 1; }
}

mail_test_cleanup() {
  touch "$work/sink/stop" 2>/dev/null
  [ -n "$sink_pid" ] && wait "$sink_pid" 2>/dev/null
  rm -rf "$work"
}
