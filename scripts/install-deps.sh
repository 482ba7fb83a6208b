#!/usr/bin/env bash
# Installs the Debian packages that building, testing, the demonstration and the benchmarks use,
# and nothing else. Runs apt-get only when something is missing, so a prepared machine is left
# untouched.
#
# Each package is listed under the step that uses it; a new module adds its packages to the group
# of the step that needs them (or a new group), with the same one-line reason. The first two groups
# are what a plain CMake build needs, and no more (README.md): `install-deps.sh --list building`
# and `--list building-tests` print them, one package a line, and install nothing.
#
#   install-deps.sh [--list building|building-tests]
set -euo pipefail

# Building the command line: the toolchain, CMake finding the libraries through pkg-config, and
# the libraries every module links (the bridge module's trust walk reads access control lists
# through libacl).
building=(
  cmake ninja-build g++ make pkg-config
  libssl-dev libsodium-dev libicu-dev nlohmann-json3-dev libbsd-dev libsecret-1-dev libacl1-dev
)
# Building its tests as well, as a plain build does unless -DVORLAKEN_BUILD_TESTS=OFF: GoogleTest,
# and FUSE for a backup drive the tests make fail (vorlaken-test-failing-drive).
building_tests=(libgtest-dev libgmock-dev libfuse3-dev)

if [ "${1:-}" = --list ]; then
  case "${2:-}" in
    building) printf '%s\n' "${building[@]}" ;;
    building-tests) printf '%s\n' "${building_tests[@]}" ;;
    *)
      echo "usage: install-deps.sh [--list building|building-tests]" >&2
      exit 2
      ;;
  esac
  exit 0
fi

packages=(
  "${building[@]}"
  "${building_tests[@]}"
  # make check: the formatting check over the files git tracks, and the build with clang 14 that
  # shows the tree compiles with it too.
  git clang-format
  # The backup drive the tests make fail is mounted through FUSE's own tool.
  fuse3
  clang
  # make demo and make bench: the release preset builds the benchmarks; demo.sh and the export
  # benchmark read JSON with Python, and the export benchmark times with time and hashes with
  # openssl (it installs restic itself, only for its reference figure).
  libbenchmark-dev
  python3 time openssl
  # The keychain client's Secret Service tests: a private session bus with a throwaway
  # gnome-keyring-daemon (make secret-service).
  gnome-keyring dbus
  # The fuzz harnesses: libFuzzer and the sanitizer runtimes of clang 14 (make fuzz).
  libclang-rt-14-dev
  # The desktop program, its tests on an offscreen platform and under Xvfb, and the fonts its
  # views are drawn in (Latin, Chinese, Japanese, Korean, Arabic).
  qt6-base-dev qt6-svg-dev xvfb xauth fonts-dejavu-core fonts-noto-core fonts-noto-cjk
  # The offscreen tests deliver keys as the desktop does, with their codes on the keyboard,
  # through Qt's platform interface; the desktop program hands on the keys waiting there before
  # what an input method typed after them.
  qt6-base-private-dev
  # On an X server the desktop program reads the keymap, to tell a Caps Lock that locks from one
  # a screen reader took over, and asks which keys are down as its windows take the keyboard back
  # (its tests grab the keyboard as another client).
  libxkbcommon-x11-dev libxcb1-dev
  # Qt's Wayland platform plugin: the desktop program in a Wayland session that offers no X server.
  qt6-wayland
  # Qt's own texts (the file panels, their buttons) in the desktop program's languages
  # (qtbase_<language>.qm in Qt's translations directory).
  qt6-translations-l10n
  # The desktop program's test as a process of its own: its controls pressed through the X
  # server's test extension, the size hints of its window read back (xprop), another program's
  # window to take the keyboard from it (xmessage), and a keymap rewritten as a screen reader
  # rewrites it (xkbcomp) or as an auto-typing tool maps a character to a spare key (xmodmap).
  xdotool x11-utils x11-xkb-utils x11-xserver-utils
  # The file panels' test under a Wayland compositor: a headless sway, and keys typed through it.
  sway wtype
  # The desktop program heard as a screen reader hears it: the accessibility bus and its registry
  # on a session bus of the test's own, and a listener on it (dbus-send waits for each); and a
  # window manager, under which the window's return after a file panel is tried.
  at-spi2-core python3-pyatspi dbus openbox
  # The restores onto drives and shares that keep no Unix mode or owner: exFAT and NTFS images
  # mounted through FUSE, a share with fixed modes, an SFTP share of another account and a
  # mergerfs pool, and an ext4 disk that fills up under the SFTP share
  # (tests/cli/removable_destinations_test.sh); exFAT and SFTP also for the desktop program's
  # removal of a killed export's staging directory (recovery_export_staging_test.cpp).
  exfatprogs exfat-fuse ntfs-3g bindfs sshfs openssh-sftp-server mergerfs util-linux e2fsprogs
  # Cloud storage mounted through rclone, which numbers directories by their path, in the same test.
  rclone
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
