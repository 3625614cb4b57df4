#!/bin/sh
# Installs the build into a temporary prefix and builds the C host example
# against it twice, as host writers would: with find_package(ztsock CONFIG)
# and with pkg-config. Each example then loads the installed module.
# Usage: installed_package_test.sh CMAKE BUILD_DIR SOURCE_DIR WORK_DIR CC [FLAGS]
# FLAGS are the build's C flags (-m32 in the i386 build) and the sanitizer
# flags of a sanitizer build, whose module needs the sanitizer's runtime in
# the program that loads it.
set -eu
cmake=$1 build=$2 source=$3 work=$4 cc=$5 flags=${6:-}
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

echo "== find_package"
"$cmake" -S "$source/docs/host_example" -B "$work/cmake-build" -G Ninja \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
"$cmake" --build "$work/cmake-build" >/dev/null
"$work/cmake-build/host_example" | tee "$work/cmake.out"
grep -q "^ztsocket32, interface type 11, from $prefix/.*/ztsock32.so$" "$work/cmake.out"

echo "== pkg-config"
export PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name ztsock.pc)")"
moduledir=$(pkg-config --variable=moduledir ztsock)
module=$(pkg-config --variable=module ztsock)
test -f "$moduledir/ztsock32.so"
test "$module" = "$moduledir/ztsock32.so"
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror $flags $(pkg-config --cflags ztsock) \
  -DZTSOCK_MODULE_PATH="\"$module\"" \
  "$source/docs/host_example/host_example.c" -ldl -o "$work/pc_example"
"$work/pc_example" | tee "$work/pc.out"
grep -q "^ztsocket32, interface type 11, from " "$work/pc.out"

echo "== man page"
test -f "$prefix/share/man/man1/ztsock.1"
echo "installed package: ok"
