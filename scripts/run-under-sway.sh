#!/usr/bin/env bash
# Runs a command as a client of a private headless sway, a Wayland compositor with no X server
# beside it, and stops the compositor afterwards. The command finds it through WAYLAND_DISPLAY,
# the full path of its socket; its seat has a keyboard, which wtype types on.
#   scripts/run-under-sway.sh <command> [arguments...]
set -euo pipefail

directory=$(mktemp -d)
compositor=
keyboard=
cleanup() {
  for process in $keyboard $compositor; do
    kill "$process" 2>/dev/null || true
    wait "$process" 2>/dev/null || true
  done
  rm -rf "$directory"
}
trap cleanup EXIT

fail() {
  echo "run-under-sway: $1" >&2
  cat "$directory/sway.log" >&2
  exit 1
}

runtime="$directory/runtime"
mkdir -m 700 "$runtime"
config="$directory/sway.conf"
# No Xwayland: the clients have Wayland alone.
printf '%s\n' 'xwayland disable' 'output HEADLESS-1 resolution 1600x1200' >"$config"
chmod 644 "$config"
# sway refuses to run as root. Run by root, it runs as nobody, which reaches its runtime directory
# and its configuration through this directory.
as_nobody=()
if [ "$(id -u)" -eq 0 ]; then
  chmod 711 "$directory"
  chown 65534:65534 "$runtime"
  as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
# The headless backend, no input devices and the software renderer: no GPU, seat or session
# needed, none of the host's displays seen.
env -i PATH="$PATH" HOME="$runtime" XDG_RUNTIME_DIR="$runtime" WLR_BACKENDS=headless \
  WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  "${as_nobody[@]}" sway --config "$config" >"$directory/sway.log" 2>&1 &
compositor=$!

# What sway says of itself through its IPC socket; nothing while it does not answer.
ask() {
  local ipc
  for ipc in "$runtime"/sway-ipc.*.sock; do
    if [ -S "$ipc" ]; then
      swaymsg --socket "$ipc" --type "$1" 2>/dev/null || true
    fi
  done
}

# Ready once its output shows: its Wayland socket is there by then.
socket=
for _ in $(seq 600); do
  if ! kill -0 "$compositor" 2>/dev/null; then
    fail "sway did not start"
  fi
  if [[ $(ask get_outputs) == *HEADLESS-1* ]]; then
    for candidate in "$runtime"/wayland-*; do
      if [ -S "$candidate" ]; then
        socket=$candidate
      fi
    done
  fi
  if [ -n "$socket" ]; then
    break
  fi
  sleep 0.1
done
if [ -z "$socket" ]; then
  fail "sway showed no output"
fi

# A keyboard for the whole run, as a person's would be: a virtual one of wtype's, idle for an hour.
# Without it the seat has no keyboard until a wtype that types starts, and a client that takes the
# keyboard only then misses that wtype's first keys.
WAYLAND_DISPLAY="$socket" wtype -s 3600000 &
keyboard=$!
has_keyboard=false
for _ in $(seq 600); do
  if [[ $(ask get_inputs) == *'"type": "keyboard"'* ]]; then
    has_keyboard=true
    break
  fi
  if ! kill -0 "$keyboard" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
if [ "$has_keyboard" != true ]; then
  fail "no keyboard in sway's seat"
fi

env -u DISPLAY WAYLAND_DISPLAY="$socket" "$@"
