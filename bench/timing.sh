# Shell helpers of the bench scripts (sourced, not run).

# Microseconds one run of the command takes, start to exit, by the shell's own
# clock (no clock program started inside the span timed).
ms() {
  local t0 t1
  t0=${EPOCHREALTIME//[!0-9]/}
  "$@" >/dev/null 2>&1 || true
  t1=${EPOCHREALTIME//[!0-9]/}
  echo $((t1 - t0))
}

# The median of the numbers on standard input, divided by SCALE (default
# 1000: microseconds in, milliseconds out), with one decimal.
median() {
  sort -n | awk -v s="${1:-1000}" '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.1f", m/s}'
}
