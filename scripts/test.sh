#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test; then cross-builds the Windows programs with mingw-w64 and runs their
# tests under wine, against the Linux simulator; then replays the fuzz
# harnesses' corpora with a few seconds of fuzzing each (scripts/fuzz.sh).
# Arguments go to both ctest runs (e.g. -R Serial) and leave the fuzz check
# out. MODBUS_TEST_NO_WINDOWS=1 leaves the Windows part out.
# Installs the test toolchain (scripts/deps.sh test). The Debian package test
# needs the release build (build-release/), made here first so that its time
# is not spent inside a test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh test
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQVM_SANITIZE=ON -DQVM_BUILD_GUI=ON -DQVM_BUILD_TESTS=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
./scripts/build-release.sh
if [ -z "${MODBUS_TEST_NO_WINDOWS:-}" ]; then
  cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQVM_BUILD_GUI=OFF -DQVM_BUILD_TESTS=ON \
    -DQVM_HOST_BUILD_DIR="$PWD/build-asan" >/dev/null
  cmake --build build-win -j"$(nproc)"
fi

# Every test runs once: a test that fails counts as failed.
status=0
(cd build-asan && ctest --output-on-failure -j"$(nproc)" "$@") || status=$?
if [ -z "${MODBUS_TEST_NO_WINDOWS:-}" ]; then
  echo "Windows programs under wine:"
  (cd build-win && ctest --output-on-failure -j"$(nproc)" "$@") || status=$?
fi
if (($# == 0)); then
  echo "Fuzz harnesses over their corpora:"
  ./scripts/fuzz.sh check || status=$?
fi
exit "$status"
