#!/bin/sh
# Runs under xvfb-run: starts the updater in a real X window against a server that never answers,
# waits for its window, saves a screenshot of it and prints the window's size.
# Usage: window_screenshot.sh UPDATE_PROGRAM SCREENSHOT
set -u
program=$1
shot=$2
"$program" --nouser update_linux_x86 2 2.0 &
pid=$!
title="Quillcast 3 Client Update"
tries=0
until xwininfo -name "$title" >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "no window" >&2
    kill "$pid" 2>/dev/null
    exit 1
  fi
  sleep 0.1
done
# The window is mapped; give the layout one moment to settle before the capture.
sleep 1
xwd -name "$title" -silent -out "$shot"
xwininfo -name "$title" | sed -n 's/^ *\(Width\|Height\): *\([0-9]*\)/\1 \2/p'
kill "$pid"
wait "$pid" 2>/dev/null
exit 0
