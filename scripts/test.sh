#!/usr/bin/env bash
# Sets up a fresh machine, builds and runs every test. Usage:
#   scripts/test.sh            the default build
#   scripts/test.sh asan       under AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan       under ThreadSanitizer
#   scripts/test.sh clang      built with clang, thread-safety analysis on
#   scripts/test.sh i386       the 32-bit x86 Linux build (byte-exact records)
#   scripts/test.sh win32      ztsock32.dll and its tests under wine, in a
#                              wine prefix of the build's own
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
case "$preset" in
  i386 | win32) scripts/setup.sh "$preset" ;;
  *) scripts/setup.sh ;;
esac
if [ "$preset" != win32 ]; then
  scripts/build.sh "$preset"
  exec ctest --preset "$preset"
fi

# The wine prefix and its server belong to this build alone, and come first:
# the build already runs the test programs to list their cases. The server
# is stopped however the run ends, so that nothing is left running.
export ZT_WINEPREFIX="$PWD/build/win32/wineprefix"
stop_wineserver() { WINEPREFIX="$ZT_WINEPREFIX" wineserver -k 2>/dev/null || true; }
trap stop_wineserver EXIT
scripts/wine-prefix.sh "$ZT_WINEPREFIX"
scripts/build.sh win32
# Once more before the tests: a build that took longer than the server's
# idle time let it end, and the first test program would start wine's
# services again, which then hold ctest's output pipes until they end. A
# server that is still up refuses a second one (status 2): that is fine.
WINEPREFIX="$ZT_WINEPREFIX" wineserver -p120 2>/dev/null || true
WINEPREFIX="$ZT_WINEPREFIX" WINEDEBUG=-all wine cmd.exe /c exit >/dev/null 2>&1 || true
ctest --preset win32
