#!/usr/bin/env bash
# Configures and builds one preset (default: "default").
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
# CI turns warnings into errors (CI=true, as CI services set it, or
# ZT_WERROR=ON); other builds only show them. Given on every configure, so
# that a build directory does not keep the setting of an earlier run.
werror="${ZT_WERROR:-OFF}"
if [ "${CI:-}" = true ]; then werror=ON; fi
cmake --preset "$preset" -DZT_WERROR="$werror" >/dev/null
cmake --build --preset "$preset"
