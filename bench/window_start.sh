#!/usr/bin/env bash
# The window's start to its first paint against a bare Qt 6 window of the
# same size, printed as figures (asserts nothing): each run starts a process
# of window_start_bench (bare or window, in turn, so that both see the same
# load) on one Xvfb display, and takes the time from the start of the process
# to the end of its first paint. Medians of RUNS runs (default 15). With a
# second build, its window runs in turn too (a change against the code
# before it, on the same load and the same bare window).
#   bench/window_start.sh BUILD_DIR [RUNS] [OTHER_BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/timing.sh"
build=$(cd "${1:?usage: window_start.sh BUILD_DIR [RUNS] [OTHER_BUILD_DIR]}" && pwd)
runs=${2:-15}
other=${3:+$(cd "$3" && pwd)}
for dir in "$build" ${other:+"$other"}; do
  [ -x "$dir/bench/window_start_bench" ] ||
    { echo "no $dir/bench/window_start_bench (a build with the window and the tests)" >&2; exit 1; }
done
work=$(mktemp -d)
display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
trap 'kill $xpid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.05; done 2>/dev/null || sleep 1

# Milliseconds from the start of one run of BUILD's bench (bare or window) to
# main, to the application object made, to the window built and to its first
# paint (one line, four figures).
run() {
  python3 - "$1/bench/window_start_bench" "$2" "$display" <<'PY'
import os, subprocess, sys, time
env = dict(os.environ, DISPLAY=sys.argv[3], QT_QPA_PLATFORM="xcb")
t0 = time.monotonic_ns()
out = subprocess.run([sys.argv[1], sys.argv[2]], env=env, capture_output=True, text=True).stdout.split()
print(" ".join("%.1f" % ((int(t) - t0) / 1e6) for t in out[-4:]) if len(out) >= 4 else "nan nan nan nan")
PY
}
# The median of column N of a file of runs.
column() { awk -v n="$1" '{print $n}' "$2" | median 1; }

kinds="bare window${other:+ other}"
run "$build" bare >/dev/null; run "$build" window >/dev/null  # caches warm for all
[ -z "$other" ] || run "$other" window >/dev/null
for kind in $kinds; do : >"$work/$kind"; done
for _ in $(seq "$runs"); do
  run "$build" bare >>"$work/bare"
  run "$build" window >>"$work/window"
  [ -z "$other" ] || run "$other" window >>"$work/other"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $runs runs each, medians, ms from the process start"
printf '%-15s %8s %12s %12s %12s\n' "" main application built "first paint"
for kind in $kinds; do
  printf '%-15s %8s %12s %12s %12s\n' "$kind" "$(column 1 "$work/$kind")" "$(column 2 "$work/$kind")" \
    "$(column 3 "$work/$kind")" "$(column 4 "$work/$kind")"
done
b=$(column 4 "$work/bare"); w=$(column 4 "$work/window")
printf 'first paint: bare Qt window %s ms, main window %s ms, ratio %.2f\n' "$b" "$w" "$(echo "$w / $b" | bc -l)"
if [ -n "$other" ]; then
  o=$(column 4 "$work/other")
  printf 'other build (%s): main window %s ms, ratio %.2f\n' "$other" "$o" "$(echo "$o / $b" | bc -l)"
fi
