#!/usr/bin/env bash
# Installs what is needed, builds and starts Quorva Desktop. Without a display (neither DISPLAY nor
# WAYLAND_DISPLAY set) the program runs inside a virtual X server (xvfb-run -a), with a session bus of its
# own when there is none.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
program="$root/build/src/quorva-desktop"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display; starting under xvfb-run" >&2
  session=()
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then session=(dbus-run-session --); fi
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "${session[@]}" "$program" "$@"
fi
exec "$program" "$@"
