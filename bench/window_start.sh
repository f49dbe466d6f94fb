#!/usr/bin/env bash
# The window's start to its first paint against a bare Qt 6 window of the
# same size, printed as figures (asserts nothing): each run starts a process
# of window_start_bench (bare or window, in turn, so that both see the same
# load) on one Xvfb display, and takes the time from the start of the process
# to the end of its first paint. Medians of RUNS runs (default 15).
#   bench/window_start.sh BUILD_DIR [RUNS]
set -euo pipefail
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

# Milliseconds from the start of one run to its first paint.
run() {
  python3 - "$bench" "$1" "$display" <<'PY'
import os, subprocess, sys, time
env = dict(os.environ, DISPLAY=sys.argv[3], QT_QPA_PLATFORM="xcb")
t0 = time.monotonic_ns()
out = subprocess.run([sys.argv[1], sys.argv[2]], env=env, capture_output=True, text=True).stdout.split()
print("%.1f" % ((int(out[-1]) - t0) / 1e6) if out else "nan")
PY
}
median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.1f", m}'; }

run bare >/dev/null; run window >/dev/null  # caches warm for both
: >"$work/bare"; : >"$work/window"
for _ in $(seq "$runs"); do
  run bare >>"$work/bare"
  run window >>"$work/window"
done
b=$(median <"$work/bare"); w=$(median <"$work/window")
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $runs runs each, medians"
printf 'bare Qt window: %s ms   main window: %s ms   ratio %.2f\n' "$b" "$w" "$(echo "$w / $b" | bc -l)"
