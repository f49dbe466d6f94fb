#!/usr/bin/env bash
# Builds the Debian package of the window, the simulator and the command-line
# tool: build-release/modbus-test_VERSION_ARCH.deb (its path is the last line).
# Install it with: sudo apt install ./build-release/modbus-test_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh package
./scripts/build-release.sh --package
