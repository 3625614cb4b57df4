#!/usr/bin/env bash
# Sets up a fresh machine, builds and makes a package with CPack; prints
# its path. Usage:
#   scripts/package.sh         the Debian package of the default build;
#                              install it with
#                              sudo dpkg -i build/default/ztsock_<version>_<arch>.deb
#   scripts/package.sh win32   the Windows ZIP of the win32 build,
#                              build/win32/ztsock-<version>-win32.zip
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = win32 ]; then
  scripts/setup.sh win32
  scripts/build.sh win32
  (cd build/win32 && cpack -G ZIP >/dev/null)
  ls build/win32/ztsock-*-win32.zip
  exit 0
fi
scripts/setup.sh
scripts/build.sh default
(cd build/default && cpack -G DEB >/dev/null)
ls build/default/ztsock_*.deb
