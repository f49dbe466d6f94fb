#!/usr/bin/env bash
# Builds the programs without sanitizers and without the tests in
# build-release/, the folder that scripts/run.sh, scripts/package.sh and the
# package test share. Quiet: the build's output is shown only when it fails;
# one line before the first build says that it may take a few minutes.
#   build-release.sh [--package]   --package: also make the Debian package and
#                                  print its path as the last line
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-release
mkdir -p "$dir"
log="$dir/last-build.log"

# One build at a time in the folder (a run and the package test may meet).
exec 9>"$dir/.lock"
flock 9

# Configure when the folder is new or an option differs from these.
# -O2, as Debian builds its packages (GCC 12 at -O3 also warns falsely inside
# the C++ library).
options=(
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
  -DCMAKE_INSTALL_PREFIX=/usr
  -DQVM_BUILD_GUI=ON -DQVM_SANITIZE=OFF -DQVM_BUILD_TESTS=OFF
)
if command -v ccache >/dev/null; then
  options+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
configured=1
for o in "${options[@]}"; do
  key=${o#-D}; key=${key%%=*}; value=${o#*=}
  grep -qx "${key}:[A-Z]*=${value}" "$dir/CMakeCache.txt" 2>/dev/null || configured=0
done
# The package also wants the tools found at configure time (help2man).
if [ "${1:-}" = "--package" ]; then configured=0; fi
if ((!configured)); then
  if ! cmake -S . -B "$dir" "${options[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    echo "build-release: configuring $dir failed" >&2
    exit 1
  fi
fi

# The first build says once that it runs and takes a while; later ones, which
# rebuild only what changed, say nothing unless they fail.
programs=("$dir/app/modbus-test" "$dir/tools/sim/modbus-test-sim" "$dir/tools/cli/modbus-test-cli")
for program in "${programs[@]}"; do
  if [ ! -x "$program" ]; then
    echo "Building modbus-test, modbus-test-sim and modbus-test-cli in $dir/; the first build may take a few minutes."
    break
  fi
done
if ! cmake --build "$dir" -j"$(nproc)" >>"$log" 2>&1; then
  grep -E 'error|Error' "$log" >&2 || tail -n 40 "$log" >&2
  echo "build-release: the build failed; the whole output is in $log" >&2
  exit 1
fi

if [ "${1:-}" = "--package" ]; then
  rm -f "$dir"/modbus-test_*.deb
  if ! (cd "$dir" && cpack -G DEB) >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "build-release: making the package failed; the whole output is in $log" >&2
    exit 1
  fi
  ls "$PWD/$dir"/modbus-test_*.deb
fi
