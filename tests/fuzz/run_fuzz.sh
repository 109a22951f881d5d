#!/usr/bin/env bash
# run_fuzz.sh replay|run <fuzz binary> <seed corpus dir> <work dir> <seconds> [libFuzzer option...]
# replay: every seed once. run: fuzz from the seeds for the given time; new inputs go to a scratch folder,
# never into the committed corpus; a crash's input is kept under <work dir>/artifacts/. The large seeds that
# fuzz_write_seeds --large wrote under <work dir>/large/<target>/ join the committed ones.
set -euo pipefail
mode=$1 binary=$2 seeds=$3 work=$4 seconds=${5:-20}
shift $(($# < 5 ? $# : 5))
name=$(basename "$binary")
corpora=("$seeds")
large="$work/large/${name#fuzz_}"
if [[ -d "$large" ]]; then corpora+=("$large"); fi
mkdir -p "$work/artifacts"
# Leak checks stay on; a leak is a failure like any other.
# A smaller quarantine than the default keeps several targets running side by side within a CI machine's memory.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=64:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# A unit that runs past the time-out is a finding. A replay is a regression check that runs beside the whole
# suite, where one MiB seed under ASan can take many seconds, so its bound only has to catch a hang well inside
# CTest's own; a fuzzing run keeps a tighter one, still far above an unloaded unit's time.
case "$mode" in
  replay) unit_timeout=120 ;;
  *) unit_timeout=60 ;;
esac
common=("-timeout=$unit_timeout" -rss_limit_mb=2048 "-artifact_prefix=$work/artifacts/$name-" "$@")
case "$mode" in
  replay)
    count=$(find "${corpora[@]}" -type f | wc -l)
    echo "replaying $count seed(s) of $name"
    exec "$binary" "${common[@]}" -runs=0 "${corpora[@]}"
    ;;
  run)
    scratch="$work/$name-scratch"
    rm -rf "$scratch"
    mkdir -p "$scratch"
    set +e
    "$binary" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 "$scratch" "${corpora[@]}" 2>&1 |
      grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)'
    status=${PIPESTATUS[0]}
    set -e
    rm -rf "$scratch"
    exit "$status"
    ;;
esac
echo "unknown mode: $mode" >&2
exit 2
