#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tool need; skips
# what is installed already, so a repeat run is quick.
set -euo pipefail
packages=(
  build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libmodbus-dev mbpoll python3-pymodbus
  fonts-wine xvfb xauth
  fonts-liberation
  # The Windows build and its tests: the mingw-w64 cross compiler (POSIX
  # threads), GoogleTest's sources to build for it, wine to run the result.
  g++-mingw-w64-x86-64-posix googletest wine wine64 python3
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
