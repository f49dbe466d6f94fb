#!/usr/bin/env bash
# Builds the tool and starts it with the bundled instrument simulator on COM1.
#   MODBUS_TEST_SIM_COM=N   put the simulator on COMN instead of COM1
#   MODBUS_TEST_NO_SIM=1    start the window alone (real instruments)
# Installs only what building and running need (scripts/deps.sh run); the
# first build says once that it may take a few minutes; a repeat run prints
# nothing of the package check or the build unless something is installed or
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh run
./scripts/build-release.sh
bin=build-release

sim_pid=""
sim_dir=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  if [ -n "$sim_dir" ]; then rm -rf "$sim_dir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${MODBUS_TEST_NO_SIM:-}" ]; then
  com="${MODBUS_TEST_SIM_COM:-1}"
  sim_dir=$(mktemp -d)
  # The files exist before the simulator starts, so that the wait below never
  # reads one that its redirection has not made yet.
  : >"$sim_dir/out"
  : >"$sim_dir/err"
  # Modbus instruments at addresses 0 (the window's default address) to 6, one
  # per family; meter-protocol meters at 7 (a DAL meter: the double-click on the
  # status line shows its calibration stamp, "Нет данных" until one is written)
  # and 8 (a ZOR-360).
  "$bin/tools/sim/modbus-test-sim" --com "$com" \
    --device 0:dal1538 --device 1:dal1538 --device 2:pik --device 3:tdal2 \
    --device 4:tdal2v2 --device 5:tdalr --device 6:tdal --device 7:dal33b --device 8:zor360 \
    </dev/null >"$sim_dir/out" 2>"$sim_dir/err" &
  sim_pid=$!
  # The simulator says "ready" once its line is linked as COMn; it ends at once
  # with its own message when it cannot start.
  for _ in $(seq 100); do
    if grep -q '^ready' "$sim_dir/out"; then break; fi
    if ! kill -0 "$sim_pid" 2>/dev/null; then
      status=0
      wait "$sim_pid" || status=$?
      sim_pid=""
      cat "$sim_dir/err" >&2
      echo "run.sh: the simulator did not start (exit status $status); the window was not started." >&2
      echo "run.sh: MODBUS_TEST_SIM_COM=N puts it on another port, MODBUS_TEST_NO_SIM=1 starts the window alone." >&2
      exit 1
    fi
    sleep 0.1
  done
  if ! grep -q '^ready' "$sim_dir/out"; then
    cat "$sim_dir/err" >&2
    echo "run.sh: the simulator did not say it was ready within 10 s; the window was not started." >&2
    exit 1
  fi
  echo "Simulator on COM$com (Modbus instruments at addresses 0 to 6, meters at 7 and 8); pick COM$com in the window."
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: starting the window on a virtual X display (xvfb-run)."
  xvfb-run -a -s "-screen 0 1024x768x24" "$bin/app/modbus-test"
else
  "$bin/app/modbus-test"
fi
