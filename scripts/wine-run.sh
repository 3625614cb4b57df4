#!/usr/bin/env bash
# Runs one Windows program of the win32 build under wine, in the build's own
# wine prefix (scripts/wine-prefix.sh makes it), without wine's debug output.
# ctest starts every test program through this script.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${ZT_WINEPREFIX:-$root/build/win32/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
