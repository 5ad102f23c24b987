#!/bin/sh
# Starts the application under its own X server with libusbmuxd pointed at a usbmuxd stand-in
# that already runs, waits until the log shows an iOS device connected and one not paired, takes
# a screenshot and stops everything again: the application by a termination request (SIGTERM),
# given 10 s to quit, then the X server. Arguments: program, screenshot file, home folder, log
# file, stand-in socket ("UNIX:/path").
set -eu
. "$(dirname "$0")/stop_program.sh"
program=$1 shot=$2 home=$3 log=$4 socket=$5

dispfile="$home/display"
Xvfb -displayfd 3 -screen 0 1100x760x24 -nolisten tcp 3>"$dispfile" >/dev/null 2>&1 &
xvfb=$!
app=""
stop() {
  stop_program "$app"
  kill "$xvfb" 2>/dev/null || true
}
trap stop EXIT
i=0
while [ ! -s "$dispfile" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
display=":$(cat "$dispfile")"

HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run" DISPLAY="$display" \
  QT_QPA_PLATFORM=xcb USBMUXD_SOCKET_ADDRESS="$socket" "$program" >"$log" 2>&1 &
app=$!
i=0
while ! { grep -q "new phone connected" "$log" && grep -q "DEVICE NOT PAIRED" "$log"; } && [ $i -lt 300 ]; do
  sleep 0.1
  i=$((i + 1))
done
sleep 2
import -display "$display" -window root "$shot"
