#!/usr/bin/env bash
# Sets up a fresh machine, builds and runs every test. Usage:
#   scripts/test.sh            the default build
#   scripts/test.sh asan       under AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan       under ThreadSanitizer
#   scripts/test.sh clang      built with clang, thread-safety analysis on
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/setup.sh
scripts/build.sh "$preset"
ctest --preset "$preset"
