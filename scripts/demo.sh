#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the demo on the embedded
# scripted instrument. Extra arguments go to `ztsock demo`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default
exec build/default/tools/ztsock/ztsock demo "$@"
