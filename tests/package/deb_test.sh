#!/usr/bin/env bash
# The Debian package as a user gets it: built by scripts/package.sh, unpacked
# into a temporary root with dpkg-deb -x, its programs run from there (the
# CLI against the unpacked simulator, the window offscreen), its manual pages,
# completion and desktop entry checked, and lintian without errors.
#   deb_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in dpkg-deb lintian desktop-file-validate; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh test installs it)"
done

deb=$("$src/scripts/package.sh" deb | tail -n 1)
[ -f "$deb" ] || fail "scripts/package.sh made no package (last line: $deb)"
echo "package: $deb"

tmp=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
root=$tmp/root
dpkg-deb -x "$deb" "$root"
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/home/.config
mkdir -p "$HOME"
bin=$root/usr/bin

# What is in it, and nothing of the build or the tests.
for f in usr/bin/modbus-test usr/bin/modbus-test-sim usr/bin/modbus-test-cli \
         usr/share/applications/modbus-test.desktop \
         usr/share/icons/hicolor/scalable/apps/modbus-test.svg \
         usr/share/icons/hicolor/48x48/apps/modbus-test.png \
         usr/share/man/man1/modbus-test.1.gz usr/share/man/man1/modbus-test-sim.1.gz \
         usr/share/man/man1/modbus-test-cli.1.gz \
         usr/share/bash-completion/completions/modbus-test-cli \
         usr/share/bash-completion/completions/modbus-test-sim \
         usr/share/doc/modbus-test/copyright usr/share/doc/modbus-test/changelog.gz \
         usr/share/doc/modbus-test/user-guide.md usr/share/doc/modbus-test/images/window.png \
         usr/share/doc/modbus-test/images/traffic-monitor.png; do
  [ -e "$root/$f" ] || fail "$f is not in the package"
done
[ "$(ls "$bin" | tr '\n' ' ')" = "modbus-test modbus-test-cli modbus-test-sim " ] || fail "usr/bin holds $(ls "$bin")"
extra=$(cd "$root" && find . -name '*.a' -o -name '*.h' -o -path '*/include/*' -o -path '*/lib/*')
[ -z "$extra" ] || fail "build files in the package: $extra"

# Depends: the Qt 6 and C++ runtimes, nothing of the test toolchain.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for p in libqt6widgets6 libqt6gui6 libqt6core6 libstdc++6 libc6; do
  [[ $depends == *"$p "* || $depends == *"$p," || $depends == *"$p" ]] || fail "Depends lacks $p"
done
for p in gtest gmock benchmark modbus mbpoll pymodbus xvfb help2man lintian; do
  [[ $(dpkg-deb -f "$deb" Depends Recommends Suggests) != *"$p"* ]] || fail "the package pulls in $p"
done

# The command-line tool.
help=$("$bin/modbus-test-cli" --help) || fail "modbus-test-cli --help: status $?"
[[ $help == "Usage: modbus-test-cli "* ]] || fail "modbus-test-cli --help printed: $help"
version=$(dpkg-deb -f "$deb" Version)
[ "$("$bin/modbus-test-cli" --version)" = "modbus-test-cli $version" ] || fail "modbus-test-cli --version"
[ "$("$bin/modbus-test-sim" --version)" = "modbus-test-sim $version" ] || fail "modbus-test-sim --version"

# A read against the unpacked simulator.
"$bin/modbus-test-sim" --link "$tmp/line" --device 1:tdal2 --freeze </dev/null >"$tmp/sim.out" 2>"$tmp/sim.err" &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^ready' "$tmp/sim.out" && break
  kill -0 "$sim_pid" 2>/dev/null || fail "the simulator ended: $(cat "$tmp/sim.err")"
  sleep 0.1
done
grep -q '^ready' "$tmp/sim.out" || fail "the simulator did not get ready"
out=$("$bin/modbus-test-cli" --port "$tmp/line" id) || fail "modbus-test-cli id: status $?"
[ "$(sed -n 2p <<<"$out")" = "ID = TDAL2 Теплосчётчик двухканальный" ] || fail "modbus-test-cli id printed: $out"
out=$("$bin/modbus-test-cli" --port "$tmp/line" read 315 2 --long) || fail "modbus-test-cli read: status $?"
grep -qx 'long: 2200001' <<<"$out" || fail "modbus-test-cli read printed: $out"

# The window, offscreen: its version, then a real start that keeps running
# until it is stopped (and writes no settings on the way).
[ "$(QT_QPA_PLATFORM=offscreen "$bin/modbus-test" --version)" = "modbus-test $version" ] ||
  fail "modbus-test --version"
status=0
QT_QPA_PLATFORM=offscreen timeout 3 "$bin/modbus-test" >"$tmp/window.log" 2>&1 || status=$?
[ "$status" = 124 ] || fail "the window ended by itself (status $status): $(cat "$tmp/window.log")"
[ ! -e "$XDG_CONFIG_HOME/modbus-test/modbus-test.ini" ] || fail "the window wrote settings at start"

# Manual pages.
for p in modbus-test modbus-test-sim modbus-test-cli; do
  page=$(zcat "$root/usr/share/man/man1/$p.1.gz")
  grep -q '^\.SH NAME' <<<"$page" || fail "$p.1 has no NAME"
  grep -qF "$p \\- " <<<"$page" || fail "$p.1 does not name $p"
  grep -q '^\.SH OPTIONS' <<<"$page" || fail "$p.1 has no OPTIONS"
done

# Bash completion, as bash calls it: complete LINE.
complete_line() {
  local program=$1 line=$2
  PATH="$bin:$PATH" bash -c '
    source "$1"
    line=$2
    read -r -a COMP_WORDS <<<"${line//:/ : }"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
    "$3"
    echo "${COMPREPLY[*]}"' _ "$root/usr/share/bash-completion/completions/$program" "$line" \
    "_$(tr - _ <<<"$program")"
}
check_completion() {
  local got
  got=$(complete_line "$1" "$2")
  [ "$got" = "$3" ] || fail "completing '$2' gave '$got', not '$3'"
}
check_completion modbus-test-cli "modbus-test-cli --ba" "--baud"
check_completion modbus-test-cli "modbus-test-cli --baud 96" "9600"
check_completion modbus-test-cli "modbus-test-cli --port COM1" "COM1 COM10 COM11 COM12 COM13 COM14 COM15 COM16"
check_completion modbus-test-cli "modbus-test-cli --addr 3 dose st" "start state stop"
check_completion modbus-test-cli "modbus-test-cli integrator Tw" "Twork1 Twork2"
check_completion modbus-test-cli "modbus-test-cli wr" "write-register write-registers"
check_completion modbus-test-cli "modbus-test-cli me" "meter"
check_completion modbus-test-cli "modbus-test-cli zor " "backup fast-reset g k number obr reset reset-dev restore sfr table"
check_completion modbus-test-cli "modbus-test-cli d" "dal dose"
check_completion modbus-test-cli "modbus-test-cli ports " "map unmap"
check_completion modbus-test-cli "modbus-test-cli ports unmap COM1" "COM1 COM10 COM11 COM12 COM13 COM14 COM15 COM16"
check_completion modbus-test-cli "modbus-test-cli ports map COM2 /dev/nul" ""
check_completion modbus-test-cli "modbus-test-cli --trace meter s" "set-clock sfr softver"
check_completion modbus-test-cli "modbus-test-cli p" "poll ports"
check_completion modbus-test-cli "modbus-test-cli sc" "scan"
check_completion modbus-test-cli "modbus-test-cli read 0 4 --fo" "--force --format"
check_completion modbus-test-cli "modbus-test-cli scan --sp" "--speeds"
check_completion modbus-test-cli "modbus-test-cli read 0 4 --format u" "u16 u32 u64"
check_completion modbus-test-cli "modbus-test-cli read 0 4 --format u32 --order " "ABCD CDAB BADC DCBA"
check_completion modbus-test-sim "modbus-test-sim --device 1:tdal2" "tdal2 tdal2v2"
check_completion modbus-test-sim "modbus-test-sim --f" "--fault --frame-gap --freeze"
check_completion modbus-test-sim "modbus-test-sim --baud a" "auto"

desktop-file-validate "$root/usr/share/applications/modbus-test.desktop" || fail "desktop entry"

# lintian: no errors (warnings and notes are shown).
lintian_out=$(lintian --display-info "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$lintian_out" ] || echo "$lintian_out"
! grep -q '^E:' <<<"$lintian_out" || fail "lintian reports errors"
echo "package test passed"
