#!/usr/bin/env bash
# What a retry answered at once after an attempt that heard nothing (a
# request lost on the line) costs the operations after it, printed as figures
# (asserts nothing): whole runs of commands of several operations at one
# address (`dal number`: two register reads; `identify`: the meter's
# identification and what follows it) against the simulator, each after the
# simulator was told to leave the next request unanswered, against the same
# runs without it. The extra wait is the difference less the silent
# attempt itself (10 + (PT/10 + 1) x 10 ms, and for the meter protocol its
# 200 ms pause); it is printed in PacketTimeouts. Medians of RUNS (default 9).
#   bench/retry_wait.sh BUILD_DIR [RUNS] [PT]
set -euo pipefail
build=$(cd "${1:?usage: retry_wait.sh BUILD_DIR [RUNS] [PT]}" && pwd)
runs=${2:-9}
pt=${3:-500}
cli=$build/tools/cli/modbus-test-cli
sim=$build/tools/sim/modbus-test-sim
work=$(mktemp -d)
mkfifo "$work/control"
sleep 1000000 | "$sim" --link "$work/line" --control "$work/control" --device 1:dal1538 --device 5:zor360 \
  >"$work/sim.log" 2>&1 &
simpid=$!
exec 7<>"$work/control"
trap 'exec 7>&-; kill $simpid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q ready "$work/sim.log" 2>/dev/null && break; sleep 0.05; done

ms() {
  local t0 t1
  t0=${EPOCHREALTIME//[!0-9]/}
  "$@" >/dev/null 2>&1 || true
  t1=${EPOCHREALTIME//[!0-9]/}
  echo $((t1 - t0))
}
median() { sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.1f", m/1000}'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $runs runs each, medians; PacketTimeout $pt ms"
printf '%-8s %12s %14s %12s %10s\n' protocol "plain ms" "lost once ms" "extra ms" "x PT"
for proto in modbus meter; do
  if [ $proto = modbus ]; then
    addr=1; cmd=(dal number); pause=0
  else
    addr=5; cmd=(identify); pause=200
  fi
  args=(--port "$work/line" --addr "$addr" --packet-timeout "$pt" --repeat 3 "${cmd[@]}")
  : >"$work/a"; : >"$work/b"
  for _ in $(seq "$runs"); do
    ms "$cli" "${args[@]}" >>"$work/a"
    echo "fault $addr silent 1" >&7
    sleep 0.2
    ms "$cli" "${args[@]}" >>"$work/b"
  done
  a=$(median <"$work/a"); b=$(median <"$work/b")
  attempt=$((10 + (pt / 10 + 1) * 10 + pause))
  extra=$(echo "$b - $a - $attempt" | bc -l)
  printf '%-8s %12s %14s %12.1f %10.2f\n' "$proto" "$a" "$b" "$extra" "$(echo "$extra / $pt" | bc -l)"
done
