#!/usr/bin/env bash
# Installs what is needed, builds and starts Quorva Desktop.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
exec "$root/build/src/quorva-desktop" "$@"
