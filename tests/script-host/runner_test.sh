#!/bin/sh
# `kordal run` as a program: scripts from standard input, arguments, exit statuses, the
# message and traceback of a script error, syntax errors, missing files, refused bytecode, and
# objects still held when the script ends.
#   runner_test.sh KORDAL SERVER SCRIPTS-DIR
set -u
kordal=$1 server=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/script-runner.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KORDAL_REGISTRY="$work/registry.db"
"$kordal" regsvr "$server" >/dev/null || { echo "regsvr failed"; exit 1; }
failed=0

# expect LABEL STATUS STDOUT-PIECE STDERR-PIECE -- runs "$kordal" run with the rest, stdin from $work/in
expect() {
  label=$1 want=$2 out_piece=$3 err_piece=$4
  shift 4
  status=0
  "$kordal" run "$@" <"$work/in" >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" -ne "$want" ]; then
    echo "FAILED $label: status $status, want $want"; cat "$work/out" "$work/err"; failed=1; return
  fi
  if [ -n "$out_piece" ] && ! grep -qF -- "$out_piece" "$work/out"; then
    echo "FAILED $label: stdout lacks '$out_piece'"; cat "$work/out"; failed=1
  fi
  if [ -n "$err_piece" ] && ! grep -qF -- "$err_piece" "$work/err"; then
    echo "FAILED $label: stderr lacks '$err_piece'"; cat "$work/err"; failed=1
  fi
}

printf 'print(arg[0], arg[1], arg[2], select("#", ...), arg[-1])\n' >"$work/in"
expect "script from stdin with arguments" 0 "-	x	y z	2	run" "" - x "y z"

printf '#!/usr/bin/env kordal run\nlocal o = com.CreateObject("Kordal.ScriptTest")\nprint(o:Twice(21))\n' >"$work/in"
expect "shebang line and a COM call" 0 "42" "" -

printf 'local function inner() error("deep trouble") end\ninner()\n' >"$work/in"
expect "script error: message and traceback" 1 "" "stdin:1: deep trouble" -
grep -qF "stack traceback:" "$work/err" || { echo "FAILED traceback missing"; failed=1; }
grep -qF "in local 'inner'" "$work/err" || { echo "FAILED traceback lacks the function"; cat "$work/err"; failed=1; }

printf 'local o = com.CreateObject("Kordal.ScriptTest")\no:Fail("unhandled")\n' >"$work/in"
expect "uncaught server error" 1 "" "Kordal.ScriptTest: unhandled (HRESULT 0x80040211)" -

printf 'error({})\n' >"$work/in"
expect "non-string error object" 1 "" "(error object is a table value)" -

printf 'print("unfinished"\n' >"$work/in"
expect "syntax error" 1 "" "stdin:" -

: >"$work/in"
expect "missing script file" 1 "" "cannot open" "$work/no-such.lua"
expect "no script named" 2 "" "usage: kordal run" 

printf 'local f = assert(io.open(arg[1], "wb")); f:write(string.dump(function() return 1 end)); f:close()\n' >"$work/in"
expect "writing a precompiled chunk" 0 "" "" - "$work/chunk.luac"
: >"$work/in"
expect "precompiled chunk refused" 1 "" "binary chunk" "$work/chunk.luac"

printf 'local keep = {}\nfor i = 1, 50 do keep[i] = com.CreateObject("Kordal.ScriptTest").Child end\nprint("held", #keep)\n' >"$work/in"
expect "objects still held at the end are released" 0 "held	50" "" -

exit $failed
