#!/usr/bin/env bash
# Sets up a fresh machine, builds what the demo runs (the tool and the
# driver module, nothing else), and runs the demo on the embedded scripted
# instrument. Extra arguments go to `ztsock demo`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target ztsock ztsock32
exec build/default/tools/ztsock/ztsock demo "$@"
