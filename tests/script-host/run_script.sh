#!/bin/sh
# Runs one test script: registers the test server in a scratch registry, runs the script with
# `kordal run` and passes only when it exits 0 and its last line reports no failed check.
#   run_script.sh KORDAL SERVER SCRIPT [ARGS...]
set -eu
kordal=$1 server=$2 script=$3
shift 3
work=$(mktemp -d "${TMPDIR:-/tmp}/script-host.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KORDAL_REGISTRY="$work/registry.db"
"$kordal" regsvr "$server" >/dev/null
status=0
"$kordal" run "$script" "$@" >"$work/out" || status=$?
cat "$work/out"
if [ "$status" -ne 0 ]; then
  echo "run_script: kordal run exited with $status" >&2
  exit 1
fi
last=$(tail -n 1 "$work/out")
case "$last" in
  *" checks, 0 failed") exit 0 ;;
  *) echo "run_script: the script did not finish its checks" >&2; exit 1 ;;
esac
