#!/usr/bin/env bash
# Runs the Windows-side bench: the scripted instrument of the default (Linux)
# build and the accepting peer (acceptor.py) natively on 127.0.0.1, the
# bench of the win32 build under wine in the build's own prefix.
# Usage: bench/win32/run.sh [bench options...]
# (scripts/build.sh default and scripts/build.sh win32 first).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
sim="$root/build/default/tools/sim/ztsock-sim"
bench="$root/build/win32/bench/win32/win32_bench.exe"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Every session holds a connection (two with control) at both ends, and
# the peer and wineserver hold a descriptor for each: 20,000 sessions need
# more than the usual limit. Raised where the system lets this shell raise
# its hard limit; a wineserver of the prefix that is already running keeps
# the limit it started with.
ulimit -n 65536 2>/dev/null || true

port=$((20000 + RANDOM % 20000))
"$sim" --port "$port" >/dev/null 2>&1 &
pids+=($!)
python3 "$root/bench/win32/acceptor.py" >"$work/peer" &
pids+=($!)
for _ in $(seq 100); do
  if [ -s "$work/peer" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done
"$root/scripts/wine-run.sh" "$bench" --port "$port" --peer-port "$(cat "$work/peer")" "$@"
