#!/usr/bin/env bash
# Builds the tool and starts it with the bundled instrument simulator on COM1.
#   MODBUS_TEST_SIM_COM=N   put the simulator on COMN instead of COM1
#   MODBUS_TEST_NO_SIM=1    start the window alone (real instruments)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVM_BUILD_GUI=ON -DQVM_SANITIZE=OFF >/dev/null
cmake --build build -j"$(nproc)" --target modbus-test modbus-test-sim modbus-test-cli

sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT INT TERM

if [ -z "${MODBUS_TEST_NO_SIM:-}" ]; then
  com="${MODBUS_TEST_SIM_COM:-1}"
  # Instruments at addresses 0 (the window's default address) to 5, one per family.
  build/tools/sim/modbus-test-sim --com "$com" \
    --device 0:dal1538 --device 1:dal1538 --device 2:pik --device 3:tdal2 \
    --device 4:tdal2v2 --device 5:tdalr --device 6:tdal </dev/null &
  sim_pid=$!
  sleep 0.5
  echo "Simulator on COM$com (addresses 0 to 6); pick COM$com in the window."
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: starting the window on a virtual X display (xvfb-run)."
  xvfb-run -a -s "-screen 0 1024x768x24" build/app/modbus-test
else
  build/app/modbus-test
fi
