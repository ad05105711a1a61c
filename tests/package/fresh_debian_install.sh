#!/bin/sh
# The Debian package on a fresh Debian 12 ("bookworm"): debootstrap a minimal system into a
# scratch directory, install the package there with apt-get (so that its Depends are resolved
# from the archive, as a user's apt would), then, inside it and as an ordinary user, register
# the mail server with `kordal regsvr` and send the example mail with `kordal run` to an SMTP
# server (aiosmtpd) that runs outside the new system, on loopback; then registers the library's
# own server ("Kordal.PropertyCollection") and runs its example. Passes when the SMTP server
# received the message with its attachment intact and both scripts succeeded.
#
# Needs root (debootstrap, chroot) and the network; not part of the normal test run.
#   sudo tests/package/fresh_debian_install.sh build/kordal_0.1_amd64.deb
# Environment:
#   KORDAL_DEBIAN_MIRROR      the archive (default http://deb.debian.org/debian)
#   KORDAL_DEBOOTSTRAP_CACHE  a directory that keeps the downloaded packages between runs
#   KORDAL_KEEP_ROOT=1        keep the new system afterwards (its path is printed)
#   KORDAL_TEST_PYTHON        the Python with python3-aiosmtpd (default /usr/bin/python3)
set -eu

deb=${1:-}
mirror=${KORDAL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
python=${KORDAL_TEST_PYTHON:-/usr/bin/python3}
top=$(cd "$(dirname "$0")/../.." && pwd)

fail() { echo "fresh_debian_install: $*" >&2; exit 1; }
[ -n "$deb" ] && [ -f "$deb" ] || fail "usage: $0 PACKAGE.deb"
[ "$(id -u)" = 0 ] || fail "needs root (debootstrap and chroot)"
command -v debootstrap >/dev/null || fail "debootstrap is not installed (apt-get install debootstrap)"
"$python" -c 'import aiosmtpd' 2>/dev/null || fail "$python has no aiosmtpd (apt-get install python3-aiosmtpd)"
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")

work=$(mktemp -d /var/tmp/kordal-fresh.XXXXXX)
root=$work/root
sink_pid=
cleanup() {
  status=$?
  if [ -n "$sink_pid" ]; then
    touch "$work/sink/stop" 2>/dev/null || true
    wait "$sink_pid" 2>/dev/null || true
  fi
  if mountpoint -q "$root/proc" 2>/dev/null; then umount "$root/proc" || true; fi
  if [ "${KORDAL_KEEP_ROOT:-0}" = 1 ]; then
    echo "fresh_debian_install: the system is kept in $root"
  elif mountpoint -q "$root/proc" 2>/dev/null; then
    echo "fresh_debian_install: $root/proc is still mounted; $work is left in place" >&2
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { echo "== $*"; }

step "debootstrap bookworm from $mirror"
mkdir -p "$root" "$work/sink"
cache=
if [ -n "${KORDAL_DEBOOTSTRAP_CACHE:-}" ]; then
  mkdir -p "$KORDAL_DEBOOTSTRAP_CACHE"
  cache=--cache-dir=$(cd "$KORDAL_DEBOOTSTRAP_CACHE" && pwd)
fi
debootstrap --variant=minbase $cache bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 30 "$work/debootstrap.log"; fail "debootstrap failed"; }
echo "Debian $(cat "$root/etc/debian_version")"

mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

step "apt-get install ./$(basename "$deb")"
in_root apt-get update -q >"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log"; fail "apt-get update failed"; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/$(basename "$deb")" >>"$work/apt.log" 2>&1 ||
  { tail -n 30 "$work/apt.log"; fail "apt-get install failed"; }
grep -E '^(Setting up|Unpacking) ' "$work/apt.log" | sed 's/^/   /'
in_root dpkg-query -W -f='installed ${Package} ${Version}\nDepends: ${Depends}\nRecommends: ${Recommends}\n' kordal

# Every library the installed files need is there (ldd of each ELF file of the package).
missing=$(in_root sh -c 'for f in $(dpkg -L kordal); do
    [ -f "$f" ] && [ ! -L "$f" ] && head -c 4 "$f" | grep -q ELF && ldd "$f" | grep "not found" | sed "s|^|$f: |"
  done; true')
[ -z "$missing" ] || { echo "$missing"; fail "libraries are missing"; }
server=$(in_root dpkg -L kordal | grep '/libqelsmtp\.so$') || fail "the package has no libqelsmtp.so"
example=$(in_root dpkg -L kordal | grep '/send-mail\.lua$') || fail "the package has no send-mail.lua"

step "aiosmtpd on loopback, outside the new system"
"$python" "$top/tests/qelsmtp/peers/smtp_sink.py" --port-file "$work/port" --out-dir "$work/sink" \
  --max-seconds 300 >"$work/sink.log" 2>&1 &
sink_pid=$!
for _ in $(seq 1 200); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { cat "$work/sink.log"; fail "the SMTP server did not start"; }
port=$(cat "$work/port")

# An ordinary user with the default registry (~/.local/share/kordal/registry.db); the mail
# component's working directory is set, since the program's own (/usr/bin) is not writable.
in_root useradd --create-home mailer
as_user() {
  chroot --userspec=mailer:mailer "$root" env -i PATH=/usr/bin:/bin HOME=/home/mailer LANG=C.UTF-8 \
    QELSMTP_DIR=/home/mailer "$@"
}
step "kordal regsvr $server"
as_user kordal regsvr "$server" || fail "kordal regsvr failed"
step "kordal run $example 127.0.0.1:$port /etc/os-release"
as_user kordal run "$example" "127.0.0.1:$port" /etc/os-release || fail "the example script failed"

for _ in $(seq 1 100); do [ -e "$work/sink/msg-0.env" ] && break; sleep 0.05; done
[ -e "$work/sink/msg-0.env" ] || fail "the SMTP server received no message"
"$python" - "$work/sink/msg-0.eml" "$root/etc/os-release" <<'PY' || fail "the message is not what the script sent"
import email, email.policy, sys
msg = email.message_from_binary_file(open(sys.argv[1], "rb"), policy=email.policy.default)
files = {p.get_filename(): p.get_payload(decode=True) for p in msg.iter_attachments()}
ok = str(msg["Subject"]) == "Hello from a Lua script" and files.get("os-release") == open(sys.argv[2], "rb").read()
print("   received: %s, attachments %s" % (msg["Subject"], sorted(files)))
sys.exit(0 if ok else 1)
PY

# The library's own server, "Kordal.PropertyCollection", and its example, where the package has it.
collection_example=$(in_root dpkg -L kordal | grep '/property-collection\.lua$' || true)
if [ -n "$collection_example" ]; then
  library=$(in_root dpkg -L kordal | grep '/libkordal\.so$') || fail "the package has no libkordal.so"
  step "kordal regsvr $library; kordal run $collection_example"
  as_user kordal regsvr "$library" || fail "kordal regsvr $library failed"
  as_user kordal run "$collection_example" >"$work/collection.out" || { cat "$work/collection.out"; fail "$collection_example failed"; }
fi
step "registered servers"
as_user kordal reg query 'HKCR\CLSID' /s | grep -A1 'InprocServer32$' | grep '(Default)' | sed 's/^ */   /'
echo "fresh_debian_install: passed"
