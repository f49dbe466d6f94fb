#!/usr/bin/env bash
# Cross-builds the Windows programs (mingw-w64, no tests) in build-win-release/
# and makes their ZIP and their installer:
#   build-win-release/modbus-test-VERSION-win64.zip        unzip and run
#   build-win-release/modbus-test-VERSION-win64-setup.exe  install (per user or
#                                                          for all users)
# The two paths are the last lines.
set -euo pipefail
cd "$(dirname "$0")/.."
# (deps.sh package: run by package.sh, or here when run alone)
./scripts/deps.sh package
dir=build-win-release
options=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release
         -DQVM_BUILD_GUI=OFF -DQVM_BUILD_TESTS=OFF)
if command -v ccache >/dev/null; then
  options+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
log="$dir/last-build.log"
mkdir -p "$dir"
if ! { cmake -S . -B "$dir" "${options[@]}" && cmake --build "$dir" -j"$(nproc)" &&
       (cd "$dir" && cpack -G ZIP); } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
ls "$PWD/$dir"/modbus-test-*-win64.zip "$PWD/$dir"/modbus-test-*-win64-setup.exe
