#!/bin/sh
# The property collection example (examples/scripts/property-collection.lua) run by `kordal run`
# against "Kordal.PropertyCollection", which `kordal regsvr` registers from libkordal.so in a
# scratch registry; its output must list what the loaded copy holds.
#   property_script_test.sh KORDAL LIBKORDAL SOURCE-DIR
set -u
kordal=$1 library=$2 top=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/property-script.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KORDAL_REGISTRY="$work/registry.db"

"$kordal" regsvr "$library" >"$work/regsvr.out" 2>&1 || {
  echo "FAILED: kordal regsvr $library exited with $?"; cat "$work/regsvr.out"; exit 1
}
status=0
"$kordal" run "$top/examples/scripts/property-collection.lua" >"$work/out" 2>&1 || status=$?
cat "$work/out"
[ "$status" -eq 0 ] || { echo "FAILED: the script exited with $status"; exit 1; }

# Everything but the image size, which depends on the compound file's layout.
grep -v '^saved: ' "$work/out" >"$work/got"
cat >"$work/want" <<'EOF'
dirty after adding: false
dirty after a change: true
changed: true, unchanged: false
  COLOUR = blue (changed)
  SIZE = 3
  TITLE = Quarterly figures
  WINDOW:
    HEIGHT = 480
    WIDTH = 640
EOF
diff -u "$work/want" "$work/got" || { echo "FAILED: the script's output differs"; exit 1; }
size=$(sed -n 's/^saved: \([0-9]*\) bytes$/\1/p' "$work/out")
# A compound file: a header sector and at least the directory, FAT and stream sectors.
[ -n "$size" ] && [ "$size" -ge 2048 ] && [ $((size % 512)) -eq 0 ] || {
  echo "FAILED: the saved image has an unlikely size: '$size'"; exit 1
}
echo "property collection example: output as expected"
