#!/usr/bin/env python3
r"""modbus-test-cli.exe under wine against the Linux simulator, side by side
with the Linux modbus-test-cli against the same simulator.

The simulator's line is COM5 for both: a link COM5 in a Linux port map made
for the test, and the link dosdevices/com5 in the wine prefix. Each command
runs with the Linux tool, then with the Windows one, with the same arguments
(--port COM5 ...): the output lines, the messages and the exit status must be
the same. Windows ends its lines with CR LF; the lines are compared. One more
run gives the Windows tool the port by its device name, \\.\COM5; the last
ones give both tools the simulator's raw TCP and Modbus TCP servers, by URL
and as COM7, which each tool's port map (ports map COM7 URL) points at the
Modbus TCP server: the Windows one in the prefix's %APPDATA%, whose entry is
removed again at the end.

Wine does not enforce the exclusive opening of a COM port that Windows'
serial drivers do, so "port in use" is not tested here.

  cli_under_wine.py --prefix PREFIX --sim SIM --linux-cli CLI --wine-run RUN --windows-cli EXE
"""

import argparse
import os
import subprocess
import sys
import tempfile

from line_peers import SimulatorLine

COM = 5
PORT = "COM%d" % COM
# The port both tools' port maps point at the simulator's Modbus TCP server.
MAPPED = "COM7"
# Short timeouts: a silent address should not hold the run up.
TIMEOUTS = ["--packet-timeout", "300", "--byte-timeout", "100"]

# name, arguments, exit status, a line the output must have (beyond being
# the same on both sides), a simulator command run before each side's turn,
# the simulator's answer to a check after each side's turn, and the port as
# the Windows side names it.
CASES = [
    ("identification", ["--addr", "1", "id"], 0, "OK", None, None, PORT),
    ("register read", ["--addr", "1", "read", "0", "2", "--long", "--float"], 0, "=Данные=", None, None, PORT),
    ("register write", ["--addr", "1", "--write", "write-register", "10", "0x1234"], 0, "OK",
     "set 1 10 0", ("get 1 10 1", "ok 12 34"), PORT),
    ("the written register read back", ["--addr", "1", "read", "10", "1"], 0, "12 34", None, None, PORT),
    ("silent address", ["--addr", "9", "read", "0", "2"], 2, "ErrCode=2", None, None, PORT),
    ("the port by its device name", ["--addr", "1", "read", "0", "2"], 0, "=Данные=", None, None,
     "\\\\.\\" + PORT),
    # Network lines (Winsock on the Windows side): both sides name the
    # simulator's TCP servers.
    ("raw TCP tunnel", ["--addr", "1", "read", "0", "2"], 0, "=Данные=", None, None, "url:tcp"),
    ("Modbus TCP", ["--addr", "1", "read", "0", "2"], 0, "=Данные=", None, None, "url:modbus-tcp"),
    ("Modbus TCP, silent unit", ["--addr", "9", "read", "0", "2"], 2, "ErrCode=2", None, None, "url:modbus-tcp"),
    ("Modbus TCP as a mapped COM port", ["--addr", "1", "read", "0", "2"], 0, "=Данные=", None, None, MAPPED),
    ("the meter protocol refused there", ["--addr", "1", "meter", "id"], 64, "", None, None, MAPPED),
]


def run(argv, env):
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=60)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def lines(text):
    return text.replace("\r\n", "\n").split("\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--linux-cli", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--windows-cli", required=True)
    a = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="qvm-wine-cli-") as home:
        env = dict(os.environ, XDG_CONFIG_HOME=home, LC_ALL="C.UTF-8", LANG="C.UTF-8")
        with SimulatorLine(a.sim, a.prefix, COM, port_map_home=home, network=True) as sim:
            sides = [("Linux", [a.linux_cli]), ("Windows", [a.wine_run, a.windows_cli])]
            try:
                for side, prog in sides:
                    r = run(prog + ["ports", "map", MAPPED, sim.urls["modbus-tcp"]], env)
                    if r[0] != 0:
                        print("FAILED %s: ports map %s: exit %d %s" % (side, MAPPED, r[0], r[2]))
                        return 1
                status = run_cases(sim, sides, env)
                return status | ports_listed(sides[1][1], env)
            finally:
                run(sides[1][1] + ["ports", "unmap", MAPPED], env)


def ports_listed(prog, env):
    """The Windows tool's `ports` lists the COM ports the system knows, in
    number order, each with its device; 0 when so. (Wine does not list the
    ports its registry maps to Linux devices, such as the simulator's.)"""
    import json
    r = run(prog + ["ports", "--json"], env)
    try:
        devices = json.loads(r[1])["devices"]
    except (ValueError, KeyError) as e:
        print("FAILED ports --json: exit %d, %s: %r" % (r[0], e, r[1]))
        return 1
    numbers = [int(d["path"][3:]) for d in devices if d["path"].startswith("COM") and d["path"][3:].isdigit()]
    problems = []
    if r[0] != 0:
        problems.append("exit %d" % r[0])
    if len(numbers) != len(devices) or numbers != sorted(set(numbers)):
        problems.append("not COMn names in number order: %r" % [d["path"] for d in devices])
    if not all(d["driver"].startswith("\\Device\\") for d in devices):
        problems.append("a port without its device: %r" % devices)
    if problems:
        print("FAILED ports: " + "; ".join(problems))
        return 1
    print("ok     ports: %d COM ports listed" % len(devices))
    return 0


def run_cases(sim, sides, env):
    """Each case on both sides; the exit status of the whole."""
    passed = failed = 0
    for name, args, status, must_have, before, check, windows_port in CASES:
        results = []
        problems = []
        for side, prog in sides:
            if before:
                sim.command(before)
            if windows_port.startswith("url:"):
                port = sim.urls[windows_port[4:]]
            elif windows_port == MAPPED:
                port = MAPPED
            else:
                port = windows_port if side == "Windows" else PORT
            r = run(prog + ["--port", port] + TIMEOUTS + args, env)
            results.append(r)
            if r[0] != status:
                problems.append("%s: exit status %d, expected %d" % (side, r[0], status))
            if not any(must_have in line for line in lines(r[1])):
                problems.append("%s: no line with %r" % (side, must_have))
            if check:
                answer = sim.command(check[0])
                if answer[-1] != check[1]:
                    problems.append("%s: the instrument has %r, expected %r" % (side, answer, check[1]))
        (ls, lo, le), (ws, wo, we) = results
        if ls != ws:
            problems.append("exit status: Linux %d, Windows %d" % (ls, ws))
        if lines(lo) != lines(wo):
            problems.append("output differs:\n--- Linux\n%s--- Windows\n%s" % (lo, wo))
        if lines(le) != lines(we):
            problems.append("messages differ:\n--- Linux\n%s--- Windows\n%s" % (le, we))
        if problems:
            failed += 1
            print("FAILED %s (%s)" % (name, " ".join(args)))
            for p in problems:
                print("  " + p)
        else:
            passed += 1
            print("ok     %s: exit %d, %d lines" % (name, ls, len(lines(lo)) - 1))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
