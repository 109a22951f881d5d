#!/usr/bin/env bash
# Runs every benchmark (build/bench/bench_*) and every anchor program (build/bench/anchor_*, such as the
# empty window that the program's start is held against) and prints one table of their figures: value,
# anchor (what a reference tool took in the same run: curl, openssl speed, a stand-in alone), ratio, target
# and whether it was met, with the load average seen beside each figure.
#
# Each program runs --runs times (default 2), and again, up to --max-runs (default 4), while one of its
# figures differs between runs by more than --spread (default 0.2 of its median). The table shows medians.
#
#   scripts/bench.sh [--no-build] [--runs N] [--max-runs N] [--spread F] [name...]
#
# A name (download, bridge_noise, ...) limits the pass to those programs. Logs and the collected figures
# go to build/bench-results/<UTC time>/. Benchmarks print their figures as FIGURE lines (bench/figures.hpp).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
figures_py="$root/scripts/bench_figures.py"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

build_first=1
runs=2
max_runs=4
spread=0.2
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build_first=0 ;;
    --runs) runs="$2"; shift ;;
    --max-runs) max_runs="$2"; shift ;;
    --spread) spread="$2"; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) only+=("$1") ;;
  esac
  shift
done
[ "$max_runs" -ge "$runs" ] || max_runs="$runs"

if [ "$build_first" = 1 ]; then
  if [ ! -f "$build/build.ninja" ]; then
    echo "no build in $build: run scripts/build.sh first (or pass --no-build)" >&2
    exit 1
  fi
  mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(\(bench\|anchor\)_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
  # The benchmark that starts the program needs it built too.
  targets+=(quorva-desktop)
  echo "building ${#targets[@]} targets..." >&2
  cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}" >&2
fi

programs=()
for p in "$build"/bench/anchor_* "$build"/bench/bench_*; do
  [ -x "$p" ] && [ -f "$p" ] || continue
  name="$(basename "$p")"
  name="${name#anchor_}"
  name="${name#bench_}"
  if [ ${#only[@]} -gt 0 ]; then
    keep=0
    for o in "${only[@]}"; do [ "$o" = "$name" ] && keep=1; done
    [ "$keep" = 1 ] || continue
  fi
  programs+=("$p")
done
if [ ${#programs[@]} -eq 0 ]; then
  echo "no benchmark programs found in $build/bench" >&2
  exit 1
fi

out="$build/bench-results/$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$out"
tsv="$out/figures.tsv"
: >"$tsv"

load() { cut -d' ' -f1 /proc/loadavg; }

# A program that needs a display (its source's "// area:" line says gui) runs as the window tests do: its
# own X display and session bus, and a key store of its own.
wrapper_for() {
  local source="$1"
  if [ -f "$source" ] && grep -q '^// area: .*\bgui\b' "$source"; then
    echo "$root/tests/support/gui_session.sh $build/tests/support/programs/own_keyring"
  fi
}

for p in "${programs[@]}"; do
  file="$(basename "$p")"
  case "$file" in
    anchor_*) source="$root/bench/${file#anchor_}_anchor.cpp" ;;
    *) source="$root/bench/${file#bench_}_bench.cpp" ;;
  esac
  read -r -a wrapper <<<"$(wrapper_for "$source")"
  run=0
  while :; do
    run=$((run + 1))
    log="$out/$file.$run.log"
    before="$(load)"
    started=$(date +%s)
    status=0
    (cd "$out" && "${wrapper[@]}" "$p") >"$log" 2>&1 </dev/null || status=$?
    after="$(load)"
    "$python" "$figures_py" add "$tsv" "$file" "$run" "$before" "$after" "$status" <"$log"
    printf '%-28s run %d: %3ds, exit %d, load %s -> %s\n' "$file" "$run" $(( $(date +%s) - started )) \
      "$status" "$before" "$after" >&2
    [ "$run" -lt "$runs" ] && continue
    [ "$run" -ge "$max_runs" ] && break
    "$python" "$figures_py" wide "$tsv" "$file" "$spread" || break
  done
done

echo
"$python" "$figures_py" table "$tsv" "$spread" | tee "$out/table.txt"
echo "logs and figures: $out" >&2
