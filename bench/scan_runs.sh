#!/usr/bin/env bash
# How long `modbus-test-cli scan` takes against the simulator with two
# instruments (a Modbus instrument at address 1, a meter at address 5),
# printed as figures (asserts nothing): the default scan (128 addresses,
# 3 speeds, both protocols) and `--protocol modbus`, each RUNS times
# (default 1), with what each found.
#   bench/scan_runs.sh BUILD_DIR [RUNS] [SCAN ARG...]
# With SCAN ARGs only that scan is run (e.g. `0-15 --protocol meter`).
set -euo pipefail
build=$(cd "${1:?usage: scan_runs.sh BUILD_DIR [RUNS] [SCAN ARG...]}" && pwd)
runs=${2:-1}
shift $(($# < 2 ? $# : 2))
cli=$build/tools/cli/modbus-test-cli
sim=$build/tools/sim/modbus-test-sim
work=$(mktemp -d)
# Its standard input (control commands) stays open and empty: a FIFO held here.
mkfifo "$work/in"
exec 8<>"$work/in"
"$sim" --link "$work/line" --device 1:tdal2 --device 5:zor360 <"$work/in" >"$work/sim.log" 2>&1 &
simpid=$!
trap 'kill $simpid 2>/dev/null; wait $simpid 2>/dev/null; exec 8>&-; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q ready "$work/sim.log" 2>/dev/null && break; sleep 0.05; done

scan() {
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "\$ modbus-test-cli scan $*"
  "$cli" --port "$work/line" scan "$@" 2>&1 | grep -v '^$' || true
}
for _ in $(seq "$runs"); do
  if (($# > 0)); then
    scan "$@"
  else
    scan
    scan --protocol modbus
  fi
done
