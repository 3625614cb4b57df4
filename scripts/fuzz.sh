#!/usr/bin/env bash
# Runs a libFuzzer target of tests/fuzz for a number of seconds on top of
# its seed corpus, after replaying every input an earlier run found. Usage:
#   scripts/fuzz.sh TARGET SECONDS      TARGET: device_read, commander,
#                                       control, open_inputs, discovery,
#                                       or all
# Environment: FUZZ_JOBS (default 1) parallel workers per target, at most 4;
# FUZZ_KEEP (default build/fuzz/findings) where findings are kept as well.
#
# A finding fails the run. Its input is copied to
# tests/fuzz/regressions/TARGET/ (commit it: the default build's ctest and
# every later run replay that folder) and to FUZZ_KEEP/TARGET/, which the
# next run on the same machine or CI cache replays too.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 2 ]; then
  sed -n '2,14p' "$0" >&2
  exit 2
fi
target="$1"
seconds="$2"
all=(device_read commander control open_inputs discovery)
if [ "$target" = all ]; then
  targets=("${all[@]}")
else
  targets=("$target")
fi
jobs="${FUZZ_JOBS:-1}"
if [ "$jobs" -gt 4 ]; then jobs=4; fi
keep="${FUZZ_KEEP:-build/fuzz/findings}"
root="$PWD"

scripts/setup.sh
scripts/build.sh fuzz

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for t in "${targets[@]}"; do
  bin="build/fuzz/tests/fuzz/${t}_fuzz"
  if [ ! -x "$bin" ]; then
    echo "fuzz.sh: no target $t" >&2
    exit 2
  fi
  seeds="tests/fuzz/corpus/$t"
  regressions="tests/fuzz/regressions/$t"
  work="build/fuzz/corpus/$t"
  findings="$keep/$t"
  mkdir -p "$work" "$findings" "$regressions"

  # Earlier findings first: each must pass now.
  for dir in "$regressions" "$findings"; do
    if compgen -G "$dir/*" >/dev/null; then
      echo "== $t: replaying $dir"
      if ! "$bin" -runs=0 "$dir"/* >"build/fuzz/$t-replay.log" 2>&1; then
        tail -40 "build/fuzz/$t-replay.log"
        echo "fuzz.sh: $t fails on an earlier finding in $dir" >&2
        status=1
        continue 2
      fi
    fi
  done

  echo "== $t: fuzzing for ${seconds}s"
  artifacts="build/fuzz/artifacts/$t"
  rm -rf "$artifacts"
  mkdir -p "$artifacts"
  # Per-input leak checks would cost a stop-the-world scan for every input
  # that starts a session's thread; leaks are still checked at exit and by
  # the replay tests of the asan preset.
  args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096
        -detect_leaks=0 -print_final_stats=1
        -artifact_prefix="$root/$artifacts/")
  if [ "$jobs" -gt 1 ]; then
    args+=(-jobs="$jobs" -workers="$jobs")
  fi
  # From build/fuzz, where libFuzzer's worker logs (fuzz-N.log) belong.
  set +e
  (cd build/fuzz && nice -n 10 "$root/$bin" "${args[@]}" "$root/$work" \
     "$root/$seeds" >"$t.log" 2>&1)
  rc=$?
  set -e
  grep -E "^(#[0-9]+.*(DONE|pulse)|stat::)" "build/fuzz/$t.log" | tail -8 || true
  found=("$artifacts"/*)
  if [ $rc -ne 0 ] || [ -e "${found[0]}" ]; then
    tail -60 "build/fuzz/$t.log"
    for f in "${found[@]}"; do
      [ -e "$f" ] || continue
      cp "$f" "$regressions/"
      cp "$f" "$findings/"
      echo "fuzz.sh: $t found $(basename "$f"); kept in $regressions and $findings" >&2
    done
    status=1
  fi
done
exit $status
