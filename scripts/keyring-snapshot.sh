#!/usr/bin/env bash
# Prints the program's entries in the user's persistent kernel keyring, one line each: key id, description and
# the SHA-256 of the value. The test run compares the lists from before and after the suite: a test that
# reached the user's own key store shows up as a difference.
set -euo pipefail
command -v keyctl >/dev/null || { echo "keyctl is not installed" >&2; exit 1; }
# Read from a fresh session keyring of this script's own, which possesses the persistent keyring once linked.
if [ -z "${QUORVA_KEYRING_SNAPSHOT_SESSION:-}" ]; then
  QUORVA_KEYRING_SNAPSHOT_SESSION=1 exec keyctl session - bash "${BASH_SOURCE[0]}" "$@" 2>/dev/null
fi
persistent="$(keyctl get_persistent @s 2>/dev/null)" || { echo "(no persistent keyring)"; exit 0; }
for id in $(keyctl rlist "$persistent" 2>/dev/null); do
  description="$(keyctl rdescribe "$id" 2>/dev/null)" || continue
  # type;uid;gid;perm;description
  case "$description" in
    user\;*) ;;
    *) continue ;;
  esac
  name="${description#*;*;*;*;}"
  case "$name" in
    com.quorva.desktop*) ;;
    *) continue ;;
  esac
  digest="$(keyctl pipe "$id" 2>/dev/null | sha256sum | cut -d' ' -f1)" || digest="unreadable"
  printf '%s %s %s\n' "$id" "$name" "$digest"
done | sort
