#!/usr/bin/env bash
# What a retry answered at once after an attempt that heard nothing (a
# request lost on the line) costs the operations after it, printed as figures
# (asserts nothing): whole runs of commands of several operations at one
# address (`dal number`: two register reads; `identify`: the meter's
# identification and what follows it) against the simulator, each after the
# simulator was told to leave the next request unanswered, against the same
# runs without it. The extra wait is the difference less the silent
# attempt itself (10 + (PT/10 + 1) x 10 ms, and for the meter protocol its
# 200 ms pause); it is printed in PacketTimeouts. A third run of each round,
# lost once again and with --trace, gives the wait itself: from the retry's
# answer to the next request, by the trace's clock. Medians of RUNS (default 9).
#   bench/retry_wait.sh BUILD_DIR [RUNS] [PT]
set -euo pipefail
build=$(cd "${1:?usage: retry_wait.sh BUILD_DIR [RUNS] [PT]}" && pwd)
runs=${2:-9}
pt=${3:-500}
cli=$build/tools/cli/modbus-test-cli
sim=$build/tools/sim/modbus-test-sim
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
# The simulator's standard input stays open and empty (a FIFO held here), and
# its control FIFO takes the faults.
mkfifo "$work/in" "$work/control"
exec 8<>"$work/in"
exec 7<>"$work/control"
"$sim" --link "$work/line" --control "$work/control" --device 1:dal1538 --device 5:zor360 \
  <"$work/in" >"$work/sim.log" 2>&1 &
simpid=$!
trap 'kill $simpid 2>/dev/null; wait $simpid 2>/dev/null; exec 7>&- 8>&-; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q ready "$work/sim.log" 2>/dev/null && break; sleep 0.05; done

. "$here/bench/timing.sh"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $runs runs each, medians; PacketTimeout $pt ms"
printf '%-8s %12s %14s %12s %8s %12s %8s\n' protocol "plain ms" "lost once ms" "extra ms" "x PT" "wait ms" "x PT"
for proto in modbus meter; do
  if [ $proto = modbus ]; then
    addr=1; cmd=(dal number); pause=0
  else
    addr=5; cmd=(identify); pause=200
  fi
  args=(--port "$work/line" --addr "$addr" --packet-timeout "$pt" --repeat 3 "${cmd[@]}")
  : >"$work/a"; : >"$work/b"; : >"$work/w"
  for _ in $(seq "$runs"); do
    ms "$cli" "${args[@]}" >>"$work/a"
    echo "fault $addr silent 1" >&7
    sleep 0.2
    ms "$cli" "${args[@]}" >>"$work/b"
    echo "fault $addr silent 1" >&7
    sleep 0.2
    # The answer to attempt 2 of the first operation, and the request after it.
    "$cli" --trace "${args[@]}" 2>&1 >/dev/null |
      awk '{split($1, t, ":"); ms = ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000}
           $2 == "#2/3" && $3 == "<" {answer = ms; next}
           answer && $3 == ">" {printf "%d\n", (ms - answer) * 1000; exit}' >>"$work/w"
  done
  a=$(median <"$work/a"); b=$(median <"$work/b"); w=$(median <"$work/w")
  attempt=$((10 + (pt / 10 + 1) * 10 + pause))
  extra=$(echo "$b - $a - $attempt" | bc -l)
  printf '%-8s %12s %14s %12.1f %8.2f %12s %8.2f\n' "$proto" "$a" "$b" "$extra" "$(echo "$extra / $pt" | bc -l)" \
    "$w" "$(echo "$w / $pt" | bc -l)"
done
