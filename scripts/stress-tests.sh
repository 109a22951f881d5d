#!/usr/bin/env bash
# Runs the built test suite under stress to find tests that fail only on a busy machine: CTest runs at twice
# the core count while as many busy loops run beside it, and the whole suite is repeated. Each failing test's
# output is kept in the report folder.
#
#   scripts/stress-tests.sh [--rounds N] [--jobs J] [--load L] [--report DIR] [-- extra ctest arguments]
#
# Build first (scripts/build.sh or scripts/test.sh). Exit status: 0 when every round passed.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cores="$(nproc)"
rounds=5
jobs=$((cores * 2))
load=$((cores * 2))
report="$root/build/stress-report"
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --load) load="$2"; shift 2 ;;
    --report) report="$2"; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ -d "$root/build" ] || { echo "no build folder: run scripts/build.sh first" >&2; exit 2; }
rm -rf "$report"
mkdir -p "$report"

# The load: busy loops at the lowest priority would hide nothing, so they run at the tests' own priority.
burners=()
for _ in $(seq "$load"); do
  (while :; do :; done) &
  burners+=($!)
done
stop_burners() { kill "${burners[@]}" 2>/dev/null; wait "${burners[@]}" 2>/dev/null; }
trap stop_burners EXIT

failed_rounds=0
summary="$report/summary.txt"
{
  echo "stress run: $rounds rounds, ctest -j$jobs, $load busy loops, $cores cores"
  echo "started $(date -u +%FT%TZ)"
} >"$summary"
for round in $(seq "$rounds"); do
  log="$report/round-$round.log"
  start=$(date +%s)
  ctest --test-dir "$root/build" --parallel "$jobs" --timeout 900 --output-on-failure \
    --output-junit "$report/round-$round.xml" "${extra[@]}" >"$log" 2>&1
  status=$?
  took=$(( $(date +%s) - start ))
  load_avg="$(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "$status" -eq 0 ]; then
    echo "round $round: passed in ${took}s (load $load_avg)" | tee -a "$summary"
  else
    failed_rounds=$((failed_rounds + 1))
    echo "round $round: FAILED in ${took}s (load $load_avg)" | tee -a "$summary"
    # The names of the failed tests, then each one's output as CTest printed it.
    sed -n '/The following tests FAILED/,$p' "$log" | tee -a "$summary"
  fi
done
echo "finished $(date -u +%FT%TZ): $failed_rounds of $rounds rounds failed" | tee -a "$summary"
[ "$failed_rounds" -eq 0 ]
