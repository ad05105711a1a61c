#!/usr/bin/env bash
# Builds the compound file fuzz target with clang and libFuzzer + AddressSanitizer (and
# UndefinedBehaviorSanitizer). Not part of the normal build.
#   fuzz/storage/build.sh [output-dir]      (default: build-fuzz-storage at the top)
# Run:  <out>/fuzz_storage -max_total_time=2100 <corpus-dir> fuzz/storage/seeds
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=${1:-$top/build-fuzz-storage}
mkdir -p "$out"
CXX=${CXX:-clang++}
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
  -fno-sanitize-recover=undefined -I"$top/platform/include" -I"$top/platform/storage")
sources=("$top"/platform/storage/*.cpp "$top/platform/base/guids.cpp"
  "$here/shims.cpp" "$here/walk.cpp" "$here/fuzz_storage.cpp")
"$CXX" "${flags[@]}" "${sources[@]}" -o "$out/fuzz_storage"
echo "$out/fuzz_storage"
