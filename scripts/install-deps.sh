#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Runs apt-get only when something is missing, so a prepared machine is left untouched.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config git
  libssl-dev libsodium-dev libicu-dev nlohmann-json3-dev libbsd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  argon2 python3-mnemonic clang-format
  # The desktop program, its tests on an offscreen platform and under Xvfb, and the fonts its
  # views are drawn in (Latin, Chinese, Japanese, Korean, Arabic).
  qt6-base-dev qt6-svg-dev xvfb xauth fonts-dejavu-core fonts-noto-core fonts-noto-cjk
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
