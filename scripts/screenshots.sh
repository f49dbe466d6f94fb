#!/usr/bin/env bash
# Makes the user guide's pictures, doc/images/window.png and
# doc/images/traffic-monitor.png, from the window itself on a virtual X display
# (xvfb-run; wide enough for the monitor's whole size beside the window),
# against the simulated instruments: the screenshot
# tour of tests/app in its --guide mode, built in build-asan/ as test.sh
# configures it. Run it after a change the pictures should show, and look at
# them before committing.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh test
if [ ! -f build-asan/CMakeCache.txt ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQVM_SANITIZE=ON -DQVM_BUILD_GUI=ON -DQVM_BUILD_TESTS=ON >/dev/null
fi
log=build-asan/screenshots-build.log
if ! cmake --build build-asan -j"$(nproc)" --target qvm_app_screenshot_tour >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "screenshots: building the screenshot tour failed; the whole output is in $log" >&2
  exit 1
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# A runtime folder of its own keeps Qt from warning that it has none; the
# tour is no leak check (the X11 platform's libraries keep some at exit).
mkdir -m 700 "$out/runtime"
ASAN_OPTIONS=detect_leaks=0 LC_ALL=C.UTF-8 XDG_RUNTIME_DIR="$out/runtime" \
  xvfb-run -a -s "-screen 0 2400x1200x24" build-asan/tests/app/qvm_app_screenshot_tour --guide "$out/images" >/dev/null
mkdir -p doc/images
for picture in window.png traffic-monitor.png; do
  [ -s "$out/images/$picture" ] || { echo "screenshots: $picture was not made" >&2; exit 1; }
  cp "$out/images/$picture" doc/images/
done
echo "doc/images/window.png and doc/images/traffic-monitor.png made; look at them before committing."
