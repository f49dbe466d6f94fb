#!/usr/bin/env bash
# Builds the packages:
#   package.sh [all]    the Debian package, then the Windows ZIP and installer
#   package.sh deb      build-release/modbus-test_VERSION_ARCH.deb of the window,
#                       the simulator and the command-line tool (install it
#                       with: sudo apt install ./build-release/modbus-test_*.deb)
#   package.sh windows  build-win-release/modbus-test-VERSION-win64.zip and
#                       ...-win64-setup.exe (scripts/package-windows.sh)
# The packages' paths are the last lines, the .deb first.
set -euo pipefail
cd "$(dirname "$0")/.."
what="${1:-all}"
case "$what" in
  all | deb | windows) ;;
  *) echo "usage: $0 [all|deb|windows]" >&2; exit 64 ;;
esac
./scripts/deps.sh package
if [ "$what" != windows ]; then
  deb=$(./scripts/build-release.sh --package | tail -n 1)
fi
if [ "$what" != deb ]; then
  ./scripts/package-windows.sh >/dev/null
fi
[ -n "${deb:-}" ] && echo "$deb"
if [ "$what" != deb ]; then
  ls "$PWD"/build-win-release/modbus-test-*-win64.zip "$PWD"/build-win-release/modbus-test-*-win64-setup.exe
fi
