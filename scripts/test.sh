#!/usr/bin/env bash
# Installs what is needed, builds and runs every test (CTest); then runs the suites that need no window twice
# more, on monotonic and boot clocks that read as just booted and as up for 400 days. Fails if any pass fails.
# Arguments go to every ctest call (e.g. -L runtime).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
cd "$root/build"
jobs="$(nproc)"
# The suite must leave the user's own key store as it found it: every test that reaches the kernel key store
# runs in one of its own.
before="$(bash "$root/scripts/keyring-snapshot.sh")"
failed=()
# Each failed pass is named at the end with its failed tests, where a log's tail still shows them.
failed_tests="$root/build/Testing/Temporary/LastTestsFailed.log"
# The end of each failed test's output too (ctest's log of the pass, overwritten by the next pass).
failed_output=()
pass_failed() {
  local names=""
  [ -f "$failed_tests" ] && names="$(tr '\n' ' ' <"$failed_tests")"
  failed+=("$1${names:+ (tests: ${names% })}")
  failed_output+=("$(awk '/^[0-9]+\/[0-9]+ Testing: /{n=0} {b[++n]=$0} /^Test (Failed|Timeout)/{s=(n>40?n-40:0); for(i=s+1;i<=n;i++) print b[i]}' \
    "$root/build/Testing/Temporary/LastTest.log" 2>/dev/null)")
}
# Every pass runs in a network namespace of its own where only loopback is up, so no test, fuzz target or
# benchmark can resolve a name or reach an address beyond the machine: one that tries fails at once. Root
# makes the namespace directly. Anyone else makes a user namespace in which they stay themselves
# (--map-current-user) and keep its capabilities only for `ip` to bring loopback up; they are dropped before
# the tests start, so the tests pass the same permission checks as outside. The host's system bus is left
# out too: through the host's avahi-daemon an advertisement would reach the real network (the program then
# runs unadvertised, as on a machine without avahi; the mDNS tests bring a namespace and a bus of their own).
if [ "$(id -u)" -eq 0 ]; then
  private_network=(--net)
  drop_capabilities=()
else
  private_network=(--user --map-current-user --keep-caps --net)
  drop_capabilities=(setpriv --inh-caps=-all --ambient-caps=-all --)
fi
loopback_only='ip link set lo up || exit 125
export QUORVA_TEST_LOOPBACK_ONLY=1 DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/quorva-test-no-system-bus
exec "$@"'
# Runs a command on loopback alone, with the given extra unshare options (a time namespace's); sets
# $isolation_refused (the kernel's words) instead when the namespace cannot be made.
isolation_refused=""
on_loopback_alone() {
  local options=("${@:2:$1}")
  shift $(($1 + 1))
  local refusal
  if ! refusal="$(unshare "${options[@]}" "${private_network[@]}" -- sh -c "$loopback_only" loopback-only \
    "${drop_capabilities[@]}" true 2>&1)"; then
    isolation_refused="${refusal:-no reason given}"
    return 0
  fi
  unshare "${options[@]}" "${private_network[@]}" -- sh -c "$loopback_only" loopback-only "${drop_capabilities[@]}" "$@"
}

rm -f "$failed_tests"
main_pass=(ctest --output-on-failure --parallel "$jobs" --timeout 600 "$@")
status=0
on_loopback_alone 0 "${main_pass[@]}" || status=$?
if [ -n "$isolation_refused" ]; then
  echo "test.sh: the kernel refused a private network namespace ($isolation_refused): the tests run on the" \
    "machine's own network"
  status=0
  "${main_pass[@]}" || status=$?
fi
[ "$status" -eq 0 ] || pass_failed "the main pass"

# The steady clock counts from the machine's boot, so a time kept as "never" at its zero behaves differently
# in the first hour after boot than on a machine up for long. A time namespace (for anyone but root in a user
# namespace of their own, the same user inside) moves both clocks for everything started in it. The window tests, the
# benchmarks, the fuzzers and the front end's unit tests are left out: they do not read the program's
# clocks in a way these passes would add to, and the three passes must fit CI's time.
clock_seconds() { python3 -c "import time; print(int(time.clock_gettime(time.$1)))"; }
on_clocks_reading() {
  local what="$1" seconds="$2"
  shift 2
  local monotonic boottime
  monotonic="$(clock_seconds CLOCK_MONOTONIC)"
  boottime="$(clock_seconds CLOCK_BOOTTIME)"
  local time=(--time --monotonic="$((seconds - monotonic))" --boottime="$((seconds - boottime))")
  # Root needs no user namespace for a time namespace; anyone else stays themselves in one.
  [ "$(id -u)" -eq 0 ] || time=(--user --map-current-user "${time[@]}")
  local refusal
  if ! refusal="$(unshare "${time[@]}" true 2>&1)"; then
    echo "test.sh: the kernel refused a time namespace (${refusal:-no reason given}): the suites were not" \
      "run on clocks that read as $what"
    return 0
  fi
  echo "test.sh: the suites that need no window, on clocks that read as $what"
  rm -f "$failed_tests"
  local pass=(ctest --output-on-failure --parallel "$jobs" --timeout 600 -LE '^(gui|bench|fuzz|frontend)$' "$@")
  local status=0
  isolation_refused=""
  on_loopback_alone "${#time[@]}" "${time[@]}" "${pass[@]}" || status=$?
  if [ -n "$isolation_refused" ]; then
    echo "test.sh: the kernel refused a private network namespace ($isolation_refused): these suites run on" \
      "the machine's own network"
    status=0
    unshare "${time[@]}" "${pass[@]}" || status=$?
  fi
  [ "$status" -eq 0 ] || pass_failed "the pass on clocks that read as $what"
}
on_clocks_reading "just booted (up one minute)" 60 "$@"
on_clocks_reading "up for 400 days" $((400 * 86400)) "$@"

after="$(bash "$root/scripts/keyring-snapshot.sh")"
if [ "$before" != "$after" ]; then
  echo "The tests changed the program's entries in the user's persistent keyring:" >&2
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") >&2 || true
  failed+=("the keyring check")
fi
if [ "${#failed[@]}" -gt 0 ]; then
  printf '%s\n' "${failed_output[@]}" >&2
  printf 'test.sh: failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
