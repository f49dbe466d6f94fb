#!/usr/bin/env bash
# Renders the PNG sizes of the icon from modbus-test.svg (run after editing the
# SVG; needs rsvg-convert from Debian's librsvg2-bin). The PNGs are kept in the
# repository so that a build needs no SVG renderer.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
  mkdir -p "png/${size}"
  rsvg-convert -w "$size" -h "$size" modbus-test.svg -o "png/${size}/modbus-test.png"
done
