#!/usr/bin/env bash
# Runs a libFuzzer target of tests/fuzz for a number of seconds on top of
# its seed corpus, after replaying every input an earlier run found. Usage:
#   scripts/fuzz.sh TARGET SECONDS      TARGET: one of --list, or all
#   scripts/fuzz.sh --list              the targets, one a line
# Environment: FUZZ_JOBS (default 1) parallel workers per target, at most
# the machine's processors; FUZZ_RUNS (default none) stops each target once
# its workers together have run that many inputs (SECONDS still bounds the
# run); FUZZ_KEEP (default build/fuzz/findings) where findings are kept as
# well.
#
# Each target works in build/fuzz/work/TARGET/ (its log TARGET.log, the
# workers' fuzz-N.log, the replay log), so that targets run at once do not
# share files. The run ends with one line per target: executions,
# executions per second, coverage (edges and features, the highest any
# worker reached) and findings.
#
# A finding fails the run. Its input is copied to
# tests/fuzz/regressions/TARGET/ (commit it: the default build's ctest and
# every later run replay that folder) and to FUZZ_KEEP/TARGET/, which the
# next run on the same machine or CI cache replays too.
set -euo pipefail
cd "$(dirname "$0")/.."
all=(device_read commander control open_inputs discovery)
if [ $# -eq 1 ] && [ "$1" = --list ]; then
  printf '%s\n' "${all[@]}"
  exit 0
fi
if [ $# -ne 2 ]; then
  sed -n '2,21p' "$0" >&2
  exit 2
fi
target="$1"
seconds="$2"
if [ "$target" = all ]; then
  targets=("${all[@]}")
else
  targets=("$target")
fi
jobs="${FUZZ_JOBS:-1}"
cores="$(nproc)"
if [ "$jobs" -gt "$cores" ]; then jobs="$cores"; fi
if [ "$jobs" -lt 1 ]; then jobs=1; fi
runs="${FUZZ_RUNS:-}"
keep="${FUZZ_KEEP:-build/fuzz/findings}"
root="$PWD"

scripts/setup.sh
scripts/build.sh fuzz

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# The figures of one target's run, from its logs: the sum of the workers'
# executions and rates, the highest coverage any reached.
summarize() {
  local t="$1" dir="$2" found="$3"
  # With workers, the main log repeats each worker's log: count those once.
  local logs=("$dir/$t.log")
  if compgen -G "$dir/fuzz-*.log" >/dev/null; then logs=("$dir"/fuzz-*.log); fi
  awk -v t="$t" -v f="$found" '
    /^stat::number_of_executed_units:/ { execs += $2 }
    /^stat::average_exec_per_sec:/ { rate += $2 }
    /^#[0-9]+.*cov: / {
      for (i = 1; i < NF; i++) {
        if ($i == "cov:" && $(i + 1) > cov) cov = $(i + 1)
        if ($i == "ft:" && $(i + 1) > ft) ft = $(i + 1)
      }
    }
    END {
      printf "%-12s %12d execs %8d exec/s  cov %6d  ft %7d  findings %d\n",
             t, execs, rate, cov, ft, f
    }' "${logs[@]}"
}

status=0
summary=()
for t in "${targets[@]}"; do
  bin="build/fuzz/tests/fuzz/${t}_fuzz"
  if [ ! -x "$bin" ]; then
    echo "fuzz.sh: no target $t (scripts/fuzz.sh --list names them)" >&2
    exit 2
  fi
  seeds="tests/fuzz/corpus/$t"
  regressions="tests/fuzz/regressions/$t"
  work="build/fuzz/corpus/$t"
  dir="build/fuzz/work/$t"
  findings="$keep/$t"
  artifacts="build/fuzz/artifacts/$t"
  rm -rf "$dir" "$artifacts"
  mkdir -p "$work" "$findings" "$regressions" "$dir" "$artifacts"

  # Earlier findings first: each must pass now.
  for from in "$regressions" "$findings"; do
    if compgen -G "$from/*" >/dev/null; then
      echo "== $t: replaying $from"
      if ! "$bin" -runs=0 "$from"/* >"$dir/replay.log" 2>&1; then
        tail -40 "$dir/replay.log"
        echo "fuzz.sh: $t fails on an earlier finding in $from" >&2
        status=1
        summary+=("$(printf '%-12s fails on an earlier finding' "$t")")
        continue 2
      fi
    fi
  done

  echo "== $t: fuzzing for ${seconds}s${runs:+ or $runs executions}"
  # Per-input leak checks would cost a stop-the-world scan for every input
  # that starts a session's thread; leaks are still checked at exit and by
  # the replay tests of the asan preset.
  args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096
        -detect_leaks=0 -print_final_stats=1
        -artifact_prefix="$root/$artifacts/")
  if [ -n "$runs" ]; then
    args+=(-runs="$(((runs + jobs - 1) / jobs))")
  fi
  if [ "$jobs" -gt 1 ]; then
    args+=(-jobs="$jobs" -workers="$jobs")
  fi
  # From the target's own folder, where libFuzzer writes its worker logs.
  set +e
  (cd "$dir" && nice -n 10 "$root/$bin" "${args[@]}" "$root/$work" \
     "$root/$seeds" >"$t.log" 2>&1)
  rc=$?
  set -e
  found=("$artifacts"/*)
  count=0
  if [ $rc -ne 0 ] || [ -e "${found[0]}" ]; then
    tail -60 "$dir/$t.log"
    for f in "${found[@]}"; do
      [ -e "$f" ] || continue
      count=$((count + 1))
      cp "$f" "$regressions/"
      cp "$f" "$findings/"
      echo "fuzz.sh: $t found $(basename "$f"); kept in $regressions and $findings" >&2
    done
    status=1
  fi
  line="$(summarize "$t" "$dir" "$count")"
  echo "$line"
  summary+=("$line")
done
echo "== summary (logs in build/fuzz/work/TARGET/)"
printf '%s\n' "${summary[@]}"
exit $status
