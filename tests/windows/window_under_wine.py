#!/usr/bin/env python3
"""The Win32 window modbus-test.exe under wine and Xvfb, against the Linux
instrument simulator.

The simulator plays a Modbus instrument (address 1) and a DAL meter
(address 2) on a pseudo-terminal that is COM5 of the wine prefix and, for the
Linux command-line tool, COM5 of a port map. The Linux tool first runs the
commands the window test clicks through; its data log lines are what the
window must show (file QVM_TEST_EXPECTED). Then the window test
(Win32WindowTest.cpp) drives the window on a virtual X display.

  window_under_wine.py --prefix PREFIX --sim SIM --linux-cli CLI --wine-run RUN
                       --window-exe EXE --window-test TEST [--screenshot FILE.bmp]
"""

import argparse
import os
import subprocess
import sys
import tempfile

from line_peers import SimulatorLine

COM = 5
DEVICES = ["1:tdal2", "2:dal33b"]
TIMEOUTS = ["--packet-timeout", "300", "--byte-timeout", "100"]
# name, the Linux tool's arguments for what the window test clicks.
COMMANDS = [
    ("identification", ["--addr", "1", "id"]),
    ("read", ["--addr", "1", "read", "100", "2", "--long", "--float"]),
    ("integrator", ["--addr", "1", "integrator", "12"]),
    ("archive", ["--addr", "1", "archive", "3"]),
    ("stamp", ["--addr", "2", "stamp"]),
]


class VirtualDisplay:
    """Xvfb on a free display number."""

    def __enter__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(10)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--linux-cli", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--window-exe", required=True)
    ap.add_argument("--window-test", required=True)
    ap.add_argument("--screenshot")
    ap.add_argument("test_args", nargs="*")
    a = ap.parse_args()

    with tempfile.TemporaryDirectory(prefix="qvm-wine-window-") as home:
        env = dict(os.environ, XDG_CONFIG_HOME=home, LC_ALL="C.UTF-8", LANG="C.UTF-8")
        with SimulatorLine(a.sim, a.prefix, COM, port_map_home=home, devices=DEVICES):
            expected = os.path.join(home, "expected.txt")
            with open(expected, "w", encoding="utf-8") as f:
                for name, args in COMMANDS:
                    p = subprocess.run([a.linux_cli, "--port", "COM%d" % COM] + TIMEOUTS + args,
                                       stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=60)
                    out = p.stdout.decode("utf-8", "replace")
                    if p.returncode != 0:
                        print("the Linux tool failed on %s (exit %d):\n%s%s" %
                              (name, p.returncode, out, p.stderr.decode("utf-8", "replace")))
                        return 1
                    f.write("[%s]\n%s" % (name, out if out.endswith("\n") else out + "\n"))
            with VirtualDisplay() as display:
                test_env = dict(env, DISPLAY=display.display, QVM_TEST_SIM_COM=str(COM),
                                QVM_TEST_EXPECTED=expected, QVM_TEST_WINDOW_EXE=os.path.abspath(a.window_exe))
                if a.screenshot:
                    test_env["QVM_TEST_SCREENSHOT"] = os.path.abspath(a.screenshot)
                p = subprocess.run([a.wine_run, a.window_test] + a.test_args, stdin=subprocess.DEVNULL, env=test_env,
                                   timeout=300)
                return p.returncode


if __name__ == "__main__":
    sys.exit(main())
