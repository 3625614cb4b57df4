#!/bin/sh
# Builds the Debian package with CPack, installs it with dpkg into an empty
# temporary root (its own dpkg database; the maintainer scripts run outside
# a chroot with DPKG_ROOT set, as dpkg does for such roots), checks that
# postinst byte-compiled the Python modules, imports them there as a user
# would (python3 may write byte code of its own), purges the package and
# checks that nothing of it is left in the root.
# Usage: debian_install_remove_test.sh BUILD_DIR WORK_DIR CPACK PYTHON
set -eu
build=$1 work=$2 cpack=$3 python=$4
rm -rf "$work"
mkdir -p "$work"
"$cpack" -G DEB -B "$work" --config "$build/CPackConfig.cmake" >/dev/null
deb=$(ls "$work"/ztsock_*.deb)
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates"
: > "$admin/status"
# The root holds none of what the package depends on.
set -- --root="$root" --force-script-chrootless --force-depends
if [ "$(id -u)" != 0 ]; then
  set -- "$@" --force-not-root
fi
dpkg "$@" -i "$deb" > "$work/install.out" 2>&1 ||
  { cat "$work/install.out"; exit 1; }
site=$root/usr/lib/python3/dist-packages
for package in ztsock pyvisa_ztsock; do
  ls "$site/$package/__pycache__/"__init__.*.pyc >/dev/null 2>&1 ||
    { echo "postinst did not byte-compile $package"; exit 1; }
done
(cd / && env -u ZTSOCK_MODULE -u PYTHONDONTWRITEBYTECODE PYTHONPATH="$site" \
   "$python" -c 'import ztsock, ztsock.srq; print(ztsock.Driver().path)') > "$work/python.out"
grep -q "^$root/usr/lib/.*ztsock32.so$" "$work/python.out" ||
  { echo "the installed binding did not find the installed module:"; cat "$work/python.out"; exit 1; }
dpkg "$@" --purge ztsock > "$work/remove.out" 2>&1 ||
  { cat "$work/remove.out"; exit 1; }
# What is left outside dpkg's own database (and the folders leading to it).
find "$root" -mindepth 1 ! -path "$root/var" ! -path "$root/var/lib" \
  ! -path "$admin" ! -path "$admin/*" > "$work/left"
if [ -s "$work/left" ]; then
  echo "left behind after the package was purged:"
  cat "$work/left"
  exit 1
fi
echo "debian package install and removal: ok"
