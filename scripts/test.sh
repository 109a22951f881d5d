#!/usr/bin/env bash
# Installs what is needed, builds and runs every test (CTest).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
cd "$root/build"
# The suite must leave the user's own key store as it found it: every test that reaches the kernel key store
# runs in one of its own.
before="$(bash "$root/scripts/keyring-snapshot.sh")"
status=0
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@" || status=$?
after="$(bash "$root/scripts/keyring-snapshot.sh")"
if [ "$before" != "$after" ]; then
  echo "The tests changed the program's entries in the user's persistent keyring:" >&2
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") >&2 || true
  exit 1
fi
exit "$status"
