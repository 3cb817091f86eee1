#!/bin/sh
# Runs under xvfb-run: starts the updater in a real X window, waits for the window called TITLE,
# then for the moment MODE names, saves a screenshot and prints the window's size.
#   download: a few seconds into the transfer; the updater's window alone
#   failure:  once the box called BOX_TITLE is up; the whole screen, window and box
# A PNG is written beside the XWD file where netpbm's converters are installed.
# Usage: window_screenshot.sh UPDATE_PROGRAM SCREENSHOT TITLE MODE [BOX_TITLE]
set -u
program=$1
shot=$2
title=$3
mode=$4
box=${5:-}
"$program" --nouser update_linux_x86 2 2.0 &
pid=$!

# Waits up to $2 tenths of a second for a window named $1.
wait_for() {
  tries=0
  until xwininfo -name "$1" >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt "$2" ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "no window named '$1'" >&2
      kill "$pid" 2>/dev/null
      exit 1
    fi
    sleep 0.1
  done
}

wait_for "$title" 600
if [ "$mode" = failure ]; then
  wait_for "$box" 1200
  sleep 1
  xwd -root -silent -out "$shot"
else
  # The update starts two seconds after the window; the figures are polled once a second.
  sleep 5
  xwd -name "$title" -silent -out "$shot"
fi
xwininfo -name "$title" | sed -n 's/^ *\(Width\|Height\): *\([0-9]*\)/\1 \2/p'
if command -v xwdtopnm >/dev/null && command -v pnmtopng >/dev/null; then
  xwdtopnm "$shot" 2>/dev/null | pnmtopng >"${shot%.xwd}.png" 2>/dev/null
fi
kill "$pid"
wait "$pid" 2>/dev/null
exit 0
