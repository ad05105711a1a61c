#!/usr/bin/env bash
# Builds the server-side Invoke fuzz target with clang and libFuzzer + AddressSanitizer (and
# UndefinedBehaviorSanitizer): the platform, host and Kordal+ libraries are built in a CMake tree
# of their own with the sanitizers, and the target (fuzz/invoke/CMakeLists.txt) links the
# library's objects. Not part of the normal build.
#   fuzz/invoke/build.sh [output-dir]      (default: build-fuzz-invoke at the top)
# Run:  KORDAL_REGISTRY=/tmp/fuzz-invoke.db <out>/tree/fuzz/fuzz_invoke -max_total_time=1900 <corpus-dir> fuzz/invoke/seeds
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=${1:-$top/build-fuzz-invoke}
mkdir -p "$out"
CC=${CC:-clang}
CXX=${CXX:-clang++}
# UBSan's vptr check is left out: COM pointers lead to the library's hand-built method tables,
# which every client calls through abstract C++ interface types (the binary standard), and the
# check takes any such pointer without a C++ object and RTTI behind it for a fault.
san="-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$top" -B "$out/tree" -G Ninja -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORDAL_SANITIZE=OFF -DKORDAL_BENCH=OFF -DKORDAL_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="$san -fsanitize=fuzzer-no-link" -DCMAKE_C_FLAGS="$san -fsanitize=fuzzer-no-link" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  >/dev/null
cmake --build "$out/tree" -j"${JOBS:-2}" --target fuzz_invoke
echo "$out/tree/fuzz/fuzz_invoke"
