#!/bin/sh
# Builds the Debian package with CPack, checks its control data and files,
# unpacks it into a temporary root and runs the packaged `ztsock demo`,
# which finds the packaged module beside it (../lib/ztsock).
# Usage: debian_package_test.sh BUILD_DIR WORK_DIR CPACK
set -eu
build=$1 work=$2 cpack=$3
rm -rf "$work"
mkdir -p "$work"
"$cpack" -G DEB -B "$work" --config "$build/CPackConfig.cmake" >/dev/null
deb=$(ls "$work"/ztsock_*.deb)
dpkg-deb -I "$deb" | tee "$work/control"
grep -q "^ *Package: ztsock$" "$work/control"
grep -q "^ *Depends: .*libedit" "$work/control"
dpkg-deb -c "$deb" > "$work/files"
for f in ./usr/bin/ztsock ./usr/bin/ztsock-sim ./usr/include/ztsock/ztsock.h \
         /ztsock/ztsock32.so /cmake/ztsock/ztsockConfig.cmake \
         /pkgconfig/ztsock.pc ./usr/share/man/man1/ztsock.1; do
  grep -q -- "$f\$" "$work/files" || { echo "missing in the package: $f"; exit 1; }
done
dpkg-deb -x "$deb" "$work/root"
env -u ZTSOCK_MODULE "$work/root/usr/bin/ztsock" info | grep -q "module  *$work/root/usr/lib/.*ztsock32.so"
env -u ZTSOCK_MODULE "$work/root/usr/bin/ztsock" demo > "$work/demo.out"
tail -1 "$work/demo.out"
echo "debian package: ok"
