#!/usr/bin/env bash
# Sets up a fresh machine, builds the default preset and makes the Debian
# package with CPack. Prints the package's path; install it with
#   sudo dpkg -i build/default/ztsock_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
(cd build/default && cpack -G DEB >/dev/null)
ls build/default/ztsock_*.deb
