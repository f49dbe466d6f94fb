#!/usr/bin/env bash
# Installs the Debian packages a task needs; skips what is installed already,
# so a repeat run is quick and prints nothing.
#   deps.sh run       build and run the window, the simulator and the CLI (scripts/run.sh)
#   deps.sh package   run, plus what makes the Debian package and the Windows ZIP and installer (scripts/package.sh)
#   deps.sh test      package, plus the test toolchain (scripts/test.sh; the default)
set -euo pipefail

# Building and running.
run_packages=(
  build-essential cmake pkg-config
  qt6-base-dev libfontconfig-dev  # the window
  fonts-wine fonts-liberation   # the window's fonts: Tahoma, a Courier New look-alike
  xvfb xauth                    # a virtual display where there is none
)
# Making the Debian package: manual pages from --help, library dependencies;
# the Windows ZIP and installer: the mingw-w64 cross compiler (POSIX threads)
# and NSIS.
package_packages=(
  help2man file dpkg-dev
  g++-mingw-w64-x86-64-posix nsis
)
# Testing: unit tests, benchmarks, third-party Modbus peers, checks of the package.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  libmodbus-dev mbpoll python3-pymodbus python3-serial-asyncio  # pymodbus's servers need the latter
  socat bc x11-utils             # the benchmarks of whole runs (bench/*.sh); socat also relays a raw TCP line
  python3-serial                 # pyserial's RFC 2217 server, a peer of the network lines
  lintian desktop-file-utils
  # The fuzz harnesses (scripts/fuzz.sh): clang with libFuzzer and the
  # sanitizers' runtimes, which clang only recommends.
  clang libclang-rt-dev
  # The Windows build's tests: GoogleTest's sources to build for it, wine to
  # run the result (the window's on Xvfb).
  googletest wine wine64 python3
)

case "${1:-test}" in
  run) packages=("${run_packages[@]}") ;;
  package) packages=("${run_packages[@]}" "${package_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${package_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [run|package|test]" >&2; exit 64 ;;
esac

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
