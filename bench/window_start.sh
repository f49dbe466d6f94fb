#!/usr/bin/env bash
# The window's start to its first paint against a bare Qt 6 window of the
# same size, printed as figures (asserts nothing): each run starts a process
# of window_start_bench (bare or window, in turn, so that both see the same
# load) on one Xvfb display, and takes the time from the start of the process
# to the end of its first paint. Medians of RUNS runs (default 15).
#   bench/window_start.sh BUILD_DIR [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/timing.sh"
build=$(cd "${1:?usage: window_start.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-15}
bench=$build/bench/window_start_bench
[ -x "$bench" ] || { echo "no $bench (a build with the window and the tests)" >&2; exit 1; }
work=$(mktemp -d)
display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
trap 'kill $xpid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.05; done 2>/dev/null || sleep 1

# Milliseconds from the start of one run to main, to the application object
# made, to the window built and to its first paint (one line, four figures).
run() {
  python3 - "$bench" "$1" "$display" <<'PY'
import os, subprocess, sys, time
env = dict(os.environ, DISPLAY=sys.argv[3], QT_QPA_PLATFORM="xcb")
t0 = time.monotonic_ns()
out = subprocess.run([sys.argv[1], sys.argv[2]], env=env, capture_output=True, text=True).stdout.split()
print(" ".join("%.1f" % ((int(t) - t0) / 1e6) for t in out[-4:]) if len(out) >= 4 else "nan nan nan nan")
PY
}
# The median of column N of a file of runs.
column() { awk -v n="$1" '{print $n}' "$2" | median 1; }

run bare >/dev/null; run window >/dev/null  # caches warm for both
: >"$work/bare"; : >"$work/window"
for _ in $(seq "$runs"); do
  run bare >>"$work/bare"
  run window >>"$work/window"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $runs runs each, medians, ms from the process start"
printf '%-15s %8s %12s %12s %12s\n' "" main application built "first paint"
for kind in bare window; do
  printf '%-15s %8s %12s %12s %12s\n' "$kind" "$(column 1 "$work/$kind")" "$(column 2 "$work/$kind")" \
    "$(column 3 "$work/$kind")" "$(column 4 "$work/$kind")"
done
b=$(column 4 "$work/bare"); w=$(column 4 "$work/window")
printf 'first paint: bare Qt window %s ms, main window %s ms, ratio %.2f\n' "$b" "$w" "$(echo "$w / $b" | bc -l)"
