#!/bin/sh
# The Windows package as a user gets it: made by CPack into a temporary
# folder, unpacked there, and its tool run from there under wine, finding
# the DLL beside itself. Usage:
#   win32_package_test.sh CPACK CMAKE BUILD_DIR WINE_RUN
set -eu
cpack="$1"
cmake="$2"
build="$3"
wine_run="$4"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && "$cpack" -G ZIP -B "$work/made" >/dev/null)
set -- "$work"/made/ztsock-*-win32.zip
[ -f "$1" ] || { echo "no ztsock-<version>-win32.zip made"; exit 1; }
mkdir "$work/unpacked"
(cd "$work/unpacked" && "$cmake" -E tar xf "$1")
set -- "$work"/unpacked/ztsock-*-win32
dir="$1"
for f in ztsock32.dll ztsock.exe ztsock-sim.exe include/ztsock/ztsock.h \
  README.txt; do
  [ -f "$dir/$f" ] || { echo "the package lacks $f"; exit 1; }
done

# Without ZTSOCK_MODULE, so that the tool must find the DLL beside itself.
info=$(env -u ZTSOCK_MODULE "$wine_run" "$dir/ztsock.exe" info)
printf "%s\n" "$info"
printf "%s\n" "$info" | grep -q '^driver name     ztsocket32' ||
  { echo "info: no driver name"; exit 1; }
printf "%s\n" "$info" | grep -q '^module .*unpacked\\ztsock-.*-win32\\ztsock32\.dll' ||
  { echo "info: not the packaged DLL"; exit 1; }

demo=$(env -u ZTSOCK_MODULE "$wine_run" "$dir/ztsock.exe" demo)
printf "%s\n" "$demo"
printf "%s\n" "$demo" | grep -q '^demo: all [0-9]* steps ok' ||
  { echo "demo: not every step ok"; exit 1; }
