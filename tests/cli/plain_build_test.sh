#!/usr/bin/env bash
# Configures the plain build of the command line as a packager does, on a machine that has only the
# packages README.md names for it: pkg-config sees the modules of the install script's first group
# and of what those packages depend on, and nothing else. Once with the tests off (the first group
# alone), once with them on (the second group beside it). Skipped (77) where dpkg and apt-cache
# cannot tell which packages those are.
#
#   plain_build_test.sh <cmake> <source-directory>
set -euo pipefail

cmake=$1
source=$2

if ! command -v dpkg >/dev/null || ! command -v apt-cache >/dev/null; then
  echo "plain_build_test: skipped, no dpkg and apt-cache to tell the packages' files" >&2
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "plain_build_test: $*" >&2
  exit 1
}

# Fills directory $1 with links to the pkg-config files of the packages named after it and of every
# package they depend on, as installed here.
pkgConfigFilesOf() {
  local directory=$1
  shift
  mkdir -p "$directory"
  local packages file
  mapfile -t packages < <(apt-cache depends --recurse --no-recommends --no-suggests \
    --no-conflicts --no-breaks --no-replaces --no-enhances "$@" | grep -v '^[ <]' | sort -u)
  # A package that is not installed has no files here (a name apt-cache lists as an alternative
  # may be one): dpkg says so and goes on with the others.
  for file in $( (dpkg -L "${packages[@]}" 2>/dev/null || true) | grep '/pkgconfig/[^/]*\.pc$'); do
    ln -sf "$file" "$directory/"
  done
}

mapfile -t building < <(bash "$source/scripts/install-deps.sh" --list building)
mapfile -t buildingTests < <(bash "$source/scripts/install-deps.sh" --list building-tests)
for package in "${building[@]}" "${buildingTests[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    fail "$package, of the groups a plain build needs, is not installed"
done

# configure <name> <tests ON|OFF> <package>...
configure() {
  local name=$1 tests=$2
  shift 2
  pkgConfigFilesOf "$work/$name/pkgconfig" "$@"
  if ! env -u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR="$work/$name/pkgconfig" \
    "$cmake" -S "$source" -B "$work/$name/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVORLAKEN_BUILD_TESTS="$tests" >"$work/$name/log" 2>&1; then
    cat "$work/$name/log" >&2
    fail "the plain build ($name) does not configure with only: $*"
  fi
}

configure command-line OFF "${building[@]}"
configure command-line-and-tests ON "${building[@]}" "${buildingTests[@]}"
echo "plain_build_test: the plain build configures with the first group, and with its tests"
