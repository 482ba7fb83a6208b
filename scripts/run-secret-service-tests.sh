#!/usr/bin/env bash
# Runs the Secret Service tests of the keychain client against a real gnome-keyring-daemon: a
# private session bus (dbus-run-session) with a throwaway login keyring unlocked by a test
# password, in a temporary home that is removed afterwards. Nothing touches the user's own bus or
# keyring. The tests skip themselves anywhere else.
#
#   scripts/run-secret-service-tests.sh <VorlakenKeyManagementTests>
set -euo pipefail

binary=$(realpath "${1:?usage: $0 <VorlakenKeyManagementTests>}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One session bus, one keyring daemon and one fresh home for the tests matching $2. The daemon
# leaves when its bus goes at the end of the session.
in_throwaway_keyring() {
  local home="$work/$1"
  mkdir -p "$home/data" "$home/config" "$home/runtime"
  chmod 700 "$home/runtime"
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_RUNTIME_DIR="$home/runtime" VORLAKEN_SECRET_SERVICE_TESTS=1 \
    dbus-run-session -- bash -c '
      printf %s test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      exec "$0" --gtest_filter="$1" --gtest_brief=1' "$binary" "$2"
}

in_throwaway_keyring keyring \
  'SecretService*:-*LockedKeyring*:SecretServiceUnreachable*:SecretServiceAddRace*:*StalledDaemon*'
# A race first fills its keyring until the item numbers cross a digit boundary, which takes
# longer the more items the keyring has numbered, so each race gets a keyring of its own.
races=$("$binary" --gtest_list_tests --gtest_filter='SecretServiceAddRace*' |
  awk '/^[^ ]/ { suite = $1 } /^ / { print suite $1 }')
count=0
for race in $races; do
  count=$((count + 1))
  in_throwaway_keyring "race-$count" "$race"
done
# These stop the keyring daemon past the bus's timeout; in a keyring of their own, a daemon left
# stopped by a failing test holds up no other test.
in_throwaway_keyring stalled '*StalledDaemon*'
# Locking cannot be undone without a prompt, so that test gets a keyring of its own.
in_throwaway_keyring locked '*LockedKeyring*'
