#!/usr/bin/env bash
# Runs a command under a private Xvfb server on a free display, and stops the server afterwards.
#   scripts/run-under-xvfb.sh <command> [arguments...]
set -euo pipefail

display_file=$(mktemp)
# X servers make /tmp/.X11-unix for their sockets when it is missing. One that this run's servers
# made is removed again once it is empty, so that a test run leaves /tmp as it found it (a server
# of a run beside this one keeps it while its socket is there).
socket_directory=/tmp/.X11-unix
made_socket_directory=false
if [ ! -e "$socket_directory" ]; then
  made_socket_directory=true
fi
# -displayfd: the server picks a free display itself and writes its number once it accepts
# clients, so parallel runs never collide. -r: no automatic repeat, which would type a key again
# where a busy machine holds xdotool up between the key's press and its release.
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -r 3>"$display_file" 2>/dev/null &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -f "$display_file"
  if [ "$made_socket_directory" = true ]; then
    rmdir "$socket_directory" 2>/dev/null || true
  fi
}
trap cleanup EXIT

for _ in $(seq 300); do
  if [ -s "$display_file" ]; then
    break
  fi
  if ! kill -0 "$server" 2>/dev/null; then
    echo "run-under-xvfb: Xvfb did not start" >&2
    exit 1
  fi
  sleep 0.1
done
display=$(tr -d '[:space:]' < "$display_file")
if [ -z "$display" ]; then
  echo "run-under-xvfb: Xvfb reported no display" >&2
  exit 1
fi

DISPLAY=":$display" "$@"
