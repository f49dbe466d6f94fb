#!/usr/bin/env bash
# Whole-process timings of modbus-test-cli, printed as figures (asserts nothing):
#   read    `read 0 2` against a libmodbus RTU server on a pseudo-terminal pair
#           (socat), side by side with `mbpoll` reading the same two registers,
#           at 9600, 19200 and 57600 baud;
#   silent  a run on an address where nothing answers (3 attempts), at packet
#           timeouts of 100, 500 and 1000 ms, against the polling model
#           3 x (10 + (PT/10 + 1) x 10) ms;
#   tcp     `read 0 2` and `read 0 125` over Modbus TCP against a libmodbus
#           Modbus TCP server on 127.0.0.1, side by side with `mbpoll -m tcp`
#           (goal: at most 0.8 of mbpoll's time).
# The two programs of a pair run alternately, so that both see the same load;
# each figure is the median of RUNS runs (default 15).
#   bench/cli_runs.sh BUILD_DIR|CLI_PROGRAM [read|silent|tcp|all] [RUNS]
# Needs socat, mbpoll, libmodbus-dev and a C compiler (for the server).
set -euo pipefail
build=${1:?usage: cli_runs.sh BUILD_DIR [read|silent|tcp|all] [RUNS]}
what=${2:-all}
runs=${3:-15}
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$build" ]; then cli=$(realpath "$build"); else cli=$(cd "$build" && pwd)/tools/cli/modbus-test-cli; fi
[ -x "$cli" ] || { echo "no $cli" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -o "$work/server" "$here/tests/modbus/peer/libmodbus_server.c" -I/usr/include/modbus -lmodbus
socat pty,raw,echo=0,link="$work/server-end" pty,raw,echo=0,link="$work/line" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -e "$work/line" ] && [ -e "$work/server-end" ] && break; sleep 0.05; done
"$work/server" "$work/server-end" 1 >"$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/server.log" 2>/dev/null && break; sleep 0.05; done

. "$here/bench/timing.sh"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $runs runs each, medians"
if [ "$what" = read ] || [ "$what" = all ]; then
  printf '%-8s %12s %12s %8s\n' baud "cli ms" "mbpoll ms" ratio
  for baud in 9600 19200 57600; do
    : >"$work/a"; : >"$work/b"
    for _ in $(seq "$runs"); do
      ms "$cli" --port "$work/line" --baud "$baud" --addr 1 read 0 2 >>"$work/a"
      ms mbpoll -q -m rtu -a 1 -0 -r 0 -c 2 -1 -b "$baud" -P none "$work/line" >>"$work/b"
    done
    a=$(median <"$work/a"); b=$(median <"$work/b")
    printf '%-8s %12s %12s %8.2f\n' "$baud" "$a" "$b" "$(echo "$a / $b" | bc -l)"
  done
fi
if [ "$what" = silent ] || [ "$what" = all ]; then
  printf '%-8s %12s %12s %8s\n' PT "cli ms" "model ms" ratio
  for pt in 100 500 1000; do
    : >"$work/a"
    n=$((runs < 5 || pt < 1000 ? runs : 5))
    for _ in $(seq "$n"); do
      ms "$cli" --port "$work/line" --addr 7 --packet-timeout "$pt" read 0 2 >>"$work/a"
    done
    a=$(median <"$work/a")
    model=$((3 * (10 + (pt / 10 + 1) * 10)))
    printf '%-8s %12s %12s %8.2f\n' "$pt" "$a" "$model" "$(echo "$a / $model" | bc -l)"
  done
fi
if [ "$what" = tcp ] || [ "$what" = all ]; then
  "$work/server" tcp 1 >"$work/tcp-server.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q ready "$work/tcp-server.log" 2>/dev/null && break; sleep 0.05; done
  port=$(awk '/^ready/ {print $2; exit}' "$work/tcp-server.log")
  [ -n "$port" ] || { echo "the Modbus TCP server did not start" >&2; exit 1; }
  printf '%-8s %12s %12s %8s\n' regs "cli ms" "mbpoll ms" ratio
  for count in 2 125; do
    : >"$work/a"; : >"$work/b"
    for _ in $(seq "$runs"); do
      ms "$cli" --port "modbus-tcp://127.0.0.1:$port" --addr 1 read 0 "$count" >>"$work/a"
      ms mbpoll -q -m tcp -a 1 -0 -r 0 -c "$count" -1 -p "$port" 127.0.0.1 >>"$work/b"
    done
    a=$(median <"$work/a"); b=$(median <"$work/b")
    printf '%-8s %12s %12s %8.2f\n' "$count" "$a" "$b" "$(echo "$a / $b" | bc -l)"
  done
fi
