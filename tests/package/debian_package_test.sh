#!/bin/sh
# Builds the Debian package with CPack, checks its control data and files,
# unpacks it into a temporary root and runs the packaged `ztsock demo`,
# which finds the packaged module beside it (../lib/ztsock).
# With PYTHON, also imports the packaged Python binding from the unpacked
# root and checks that it finds the packaged module.
# Usage: debian_package_test.sh BUILD_DIR WORK_DIR CPACK [PYTHON]
set -eu
build=$1 work=$2 cpack=$3 python=${4:-}
rm -rf "$work"
mkdir -p "$work"
"$cpack" -G DEB -B "$work" --config "$build/CPackConfig.cmake" >/dev/null
deb=$(ls "$work"/ztsock_*.deb)
dpkg-deb -I "$deb" | tee "$work/control"
grep -q "^ *Package: ztsock$" "$work/control"
grep -q "^ *Depends: .*libedit" "$work/control"
grep -q "^ *Depends: \(.*, \)\?python3\(,\|$\)" "$work/control"
grep -q "^ *Recommends: python3-pyvisa$" "$work/control"
dpkg-deb -e "$deb" "$work/control-files"
for script in postinst prerm; do
  grep -q "py3" "$work/control-files/$script" || { echo "no py3compile/py3clean in $script"; exit 1; }
done
dpkg-deb -c "$deb" > "$work/files"
# No byte code is shipped: postinst makes it for the python3 installed.
if grep -q "[.]pyc\$" "$work/files"; then echo "byte code in the package"; exit 1; fi
for f in ./usr/bin/ztsock ./usr/bin/ztsock-sim ./usr/include/ztsock/ztsock.h \
         /ztsock/ztsock32.so /cmake/ztsock/ztsockConfig.cmake \
         /pkgconfig/ztsock.pc ./usr/share/man/man1/ztsock.1 \
         ./usr/lib/python3/dist-packages/ztsock/driver.py \
         ./usr/lib/python3/dist-packages/pyvisa_ztsock/highlevel.py \
         ./usr/share/doc/ztsock/copyright; do
  grep -q -- "$f\$" "$work/files" || { echo "missing in the package: $f"; exit 1; }
done
dpkg-deb -x "$deb" "$work/root"
env -u ZTSOCK_MODULE "$work/root/usr/bin/ztsock" info | grep -q "module  *$work/root/usr/lib/.*ztsock32.so"
env -u ZTSOCK_MODULE "$work/root/usr/bin/ztsock" demo > "$work/demo.out"
tail -1 "$work/demo.out"
if [ -n "$python" ]; then
  (cd / && env -u ZTSOCK_MODULE PYTHONPATH="$work/root/usr/lib/python3/dist-packages" \
     "$python" -c 'import ztsock; print(ztsock.Driver().path)') > "$work/python.out"
  grep -q "^$work/root/usr/lib/.*ztsock32.so$" "$work/python.out" ||
    { echo "the packaged binding did not find the packaged module:"; cat "$work/python.out"; exit 1; }
fi
echo "debian package: ok"
