#!/bin/sh
# Runs inside a private mount namespace (unshare -m --propagation private): bind-mounts a folder
# holding a disk-mode iPod volume, starts the application under its own X server, takes a
# screenshot and stops everything again. Arguments: volume folder, mount point, program,
# screenshot file, home folder, log file.
set -eu
. "$(dirname "$0")/stop_program.sh"
volume=$1 mnt=$2 program=$3 shot=$4 home=$5 log=$6

# Refuse to mount unless this really is a namespace of its own.
if [ "$(readlink /proc/self/ns/mnt)" = "$(readlink /proc/1/ns/mnt)" ]; then
  echo "not in a mount namespace of its own; refusing to mount" >&2
  exit 3
fi
mkdir -p "$mnt"
mount --bind "$volume" "$mnt"
app="" xvfb=""
# The application ends by a termination request (SIGTERM), given 10 s to quit; then the X server.
stop() {
  stop_program "$app"
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  umount "$mnt" 2>/dev/null || true
}
trap stop EXIT

dispfile="$home/display"
Xvfb -displayfd 3 -screen 0 1100x760x24 -nolisten tcp 3>"$dispfile" >/dev/null 2>&1 &
xvfb=$!
i=0
while [ ! -s "$dispfile" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
display=":$(cat "$dispfile")"

HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run" DISPLAY="$display" \
  QT_QPA_PLATFORM=xcb "$program" >"$log" 2>&1 &
app=$!
i=0
while ! grep -q "new pod connected" "$log" && [ $i -lt 150 ]; do sleep 0.1; i=$((i + 1)); done
sleep 2
import -display "$display" -window root "$shot"
