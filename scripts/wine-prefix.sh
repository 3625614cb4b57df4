#!/usr/bin/env bash
# Makes the win32 build's own wine prefix (once) and starts a wineserver for
# it that stays up while the tests run. Usage: scripts/wine-prefix.sh PREFIX
# The prefix reports itself as Windows 7, whose version word has both top
# bits clear, as the tests' expected report texts assume.
set -euo pipefail
prefix="$1"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/.zt-ready" ]; then
  # A prefix without the mark is one whose making was cut short: anew.
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
  mkdir -p "$prefix"
  wineboot --init >/dev/null 2>&1 || true
  wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win7 /f >/dev/null 2>&1
  wineserver -w
  touch "$prefix/.zt-ready"
fi
# Persistent for two minutes of idleness: ctest starts hundreds of short
# programs, each of which would otherwise start a server of its own.
wineserver -p120
# One program first, alone: the first program of a new server starts wine's
# own services, and test programs started side by side during that start-up
# were seen to hang now and then.
wine cmd.exe /c exit >/dev/null 2>&1 || true
