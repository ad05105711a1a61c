#!/usr/bin/env bash
# `kordal reg` end to end on a registry file of its own: what `add` writes, `query` and `list`
# show in reg.exe's layout, `delete` removes, and failures give an exit code and a message.
set -u
kordal=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export KORDAL_REGISTRY=$dir/registry.db
failures=0

expect() {  # expect WHAT EXPECTED-EXIT EXPECTED-OUTPUT -- COMMAND...
  local what=$1 code=$2 want=$3
  shift 4
  local got rc
  got=$("$kordal" reg "$@" 2>&1)
  rc=$?
  if [ "$rc" != "$code" ] || [ "$got" != "$want" ]; then
    printf 'FAIL %s: exit %s (want %s)\n--- got:\n%s\n--- want:\n%s\n' "$what" "$rc" "$code" "$got" "$want"
    failures=$((failures + 1))
  fi
}

ok="The operation completed successfully."
clsid='HKCR\CLSID\{5AC4F5FF-FA59-4658-B5F9-5FB141146FA0}'
expect "add default" 0 "$ok" -- add "$clsid\\InprocServer32" /ve /d /opt/kordal/libqelsmtp.so /f
expect "add string" 0 "$ok" -- add "$clsid\\InprocServer32" /v ThreadingModel /d Apartment
expect "add dword" 0 "$ok" -- add "$clsid" /v Flags /t REG_DWORD /d 0x2A
expect "add multi" 0 "$ok" -- add "$clsid" /v Names -t reg_multi_sz -d 'one\0two'
expect "add binary" 0 "$ok" -- add "$clsid" /v Blob /t REG_BINARY /d 00ff7f
expect "bad dword" 2 "ERROR: the data does not fit the value type
usage: kordal reg list|query|add|delete KEY [options] (see kordal help)" -- add "$clsid" /v X /t REG_DWORD /d 4294967296
expect "bad root" 2 "ERROR: the key must start with HKCR, HKCU, HKLM or HKU
usage: kordal reg list|query|add|delete KEY [options] (see kordal help)" -- query 'HKXX\Software'

expect "query recursive" 0 'HKEY_CLASSES_ROOT\CLSID

HKEY_CLASSES_ROOT\CLSID\{5AC4F5FF-FA59-4658-B5F9-5FB141146FA0}
    Blob    REG_BINARY    00FF7F
    Flags    REG_DWORD    0x2a
    Names    REG_MULTI_SZ    one\0two

HKEY_CLASSES_ROOT\CLSID\{5AC4F5FF-FA59-4658-B5F9-5FB141146FA0}\InprocServer32
    (Default)    REG_SZ    /opt/kordal/libqelsmtp.so
    ThreadingModel    REG_SZ    Apartment' -- query 'HKEY_CLASSES_ROOT\CLSID' /s
expect "query one value, any case" 0 'HKEY_CLASSES_ROOT\CLSID\{5AC4F5FF-FA59-4658-B5F9-5FB141146FA0}\inprocserver32
    threadingmodel    REG_SZ    Apartment' -- query "$clsid\\inprocserver32" /v threadingmodel
expect "list" 0 '{5AC4F5FF-FA59-4658-B5F9-5FB141146FA0}' -- list 'HKCR\clsid'
expect "delete value" 0 "$ok" -- delete "$clsid" /v Flags /f
expect "deleted value" 1 "ERROR: The system was unable to find the specified registry key or value." -- query "$clsid" /v Flags
expect "delete tree" 0 "$ok" -- delete "$clsid" /f
expect "deleted key" 1 "ERROR: The system was unable to find the specified registry key or value." -- query "$clsid"
expect "left behind" 0 "" -- list 'HKCR\CLSID'

exit $((failures > 0))
