#!/bin/sh
# Installs the build tree into a temporary prefix and builds two consumers against it, one with
# find_package(Kordal) and one with pkg-config, then runs them and the installed `kordal`, and
# registers the installed mail server.
#   install_test.sh BUILD-DIR SOURCE-DIR CMAKE [CONSUMER-FLAGS]
set -eu
build=$1 top=$2 cmake=$3 flags=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/kordal-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KORDAL_REGISTRY="$work/registry.db"
"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null

"$cmake" -S "$top/tests/install/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
"$cmake" --build "$work/consumer" >/dev/null
"$work/consumer/consumer" | grep -qx "consumer ok"

PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" c++ -std=c++20 $flags -o "$work/consumer-pc" \
  "$top/tests/install/consumer/main.cpp" $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs kordal) \
  -Wl,-rpath,"$work/prefix/lib"
"$work/consumer-pc" | grep -qx "consumer ok"

echo 'print(type(com.CreateObject))' | "$work/prefix/bin/kordal" run - | grep -qx function

# The installed server registers by the name a user gives, the registered file exists, and its
# type library (installed beside it) is registered: `kordal run` finds sendmail a method in it.
"$work/prefix/bin/kordal" regsvr "$work/prefix/lib/libqelsmtp.so" >/dev/null
registered=$("$work/prefix/bin/kordal" reg query 'HKCR\CLSID\{5AC4F5FF-FA59-4658-B5F9-5FB141146FA0}\InprocServer32' |
  awk '$1 == "(Default)" { print $3 }')
case "$registered" in
  "$work/prefix/lib/"*) [ -f "$registered" ] || { echo "registered $registered, which is not a file"; exit 1; } ;;
  *) echo "registered '$registered', not a file of the installation"; exit 1 ;;
esac
echo 'print(type(com.CreateObject("qelSMTP.server").sendmail))' | "$work/prefix/bin/kordal" run - | grep -qx function
echo "installed: consumers, kordal run and the server's registration work"
