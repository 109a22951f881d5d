#!/bin/sh
# Runs a command (a GUI test, or its test listing) with an X display of its own (Xvfb through xvfb-run -a)
# and a session bus of its own (dbus-run-session). The search for a free display starts at a number
# derived from this process id, so tests started in parallel rarely race for the same one.
start=$(( ($$ % 5000) + 100 ))
exec xvfb-run -a -n "$start" -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- "$@"
