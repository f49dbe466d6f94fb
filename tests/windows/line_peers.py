#!/usr/bin/env python3
"""Linux peers on COM ports of a wine prefix, for the Windows programs' tests.

A COM port of a wine prefix is a link dosdevices/comN to a serial device; a
pseudo-terminal serves as well. Two peers:

  SimulatorLine  the instrument simulator (modbus-test-sim) on a
                 pseudo-terminal, linked as comN (and, if asked, into a
                 Linux port map as COMN for the Linux tools);
  StalledLine    a pseudo-terminal whose output is suspended (as by a stuck
                 handshake line): it takes no byte.

Run as a program it starts the peers, runs a command with QVM_TEST_SIM_COM
and QVM_TEST_STALLED_COM set to their port numbers, stops the peers and
exits with the command's status:

  line_peers.py --prefix PREFIX --sim SIM [--sim-com N] [--stalled-com M] -- COMMAND...
"""

import argparse
import os
import select
import signal
import subprocess
import sys
import termios
import time

# The simulator's instruments: what the tests expect to find on the line.
SIM_DEVICES = ["1:tdal2", "7:pik"]


def _replace_link(link, target):
    try:
        os.unlink(link)
    except FileNotFoundError:
        pass
    os.symlink(target, link)


class SimulatorLine:
    """modbus-test-sim with frozen values, linked as COM `com` of the prefix;
    with `network`, also its raw TCP and Modbus TCP servers, whose URLs are
    then in self.urls ("tcp", "modbus-tcp")."""

    def __init__(self, sim, prefix, com, port_map_home=None, devices=None, network=False):
        self.sim = sim
        self.devices = devices or SIM_DEVICES
        self.network = network
        self.urls = {}
        self.link = os.path.join(prefix, "dosdevices", "com%d" % com)
        self.com = com
        self.port_map_home = port_map_home
        self.proc = None
        self.output = ""

    def __enter__(self):
        args = [self.sim, "--link", self.link, "--freeze"]
        if self.network:
            args += ["--tcp", "0", "--modbus-tcp", "0"]
        for d in self.devices:
            args += ["--device", d]
        env = dict(os.environ)
        if self.port_map_home is not None:
            env["XDG_CONFIG_HOME"] = self.port_map_home
            args += ["--com", str(self.com)]
        try:
            os.unlink(self.link)  # a link a killed run left behind
        except FileNotFoundError:
            pass
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env)
        self._pending = b""
        try:
            while "ready" not in self.output:
                line = self._read_line(20)
                self.output += line
                for scheme in ("tcp", "modbus-tcp"):
                    if line.startswith(scheme + ": "):
                        self.urls[scheme] = line.split(": ", 1)[1].strip()
        except RuntimeError as e:
            self.__exit__(None, None, None)
            raise RuntimeError("the simulator did not start: %s\n%s" % (e, self.output)) from None
        return self

    def _read_line(self, timeout):
        """The simulator's next output line; RuntimeError when none comes in time."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise RuntimeError("no answer")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError("the simulator ended")
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode("utf-8", "replace") + "\n"

    def command(self, text):
        """Sends a control command (e.g. "get 1 10 1"); returns its answer lines up to "ok" or "error"."""
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()
        lines = []
        while True:
            line = self._read_line(10).rstrip("\n")
            lines.append(line)
            if line.startswith("ok") or line.startswith("error"):
                return lines

    def __exit__(self, *exc):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # removes its links
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return False


class StalledLine:
    """A pseudo-terminal with suspended output, linked as COM `com` of the prefix."""

    def __init__(self, prefix, com):
        self.link = os.path.join(prefix, "dosdevices", "com%d" % com)
        self.com = com
        self.master = self.slave = -1

    def __enter__(self):
        self.master, self.slave = os.openpty()
        # Suspended output stays suspended whatever the other side sets
        # (it is not XON/XOFF, which the port switches off).
        termios.tcflow(self.slave, termios.TCOOFF)
        _replace_link(self.link, os.ttyname(self.slave))
        return self

    def __exit__(self, *exc):
        try:
            os.unlink(self.link)
        except FileNotFoundError:
            pass
        for fd in (self.slave, self.master):
            if fd >= 0:
                os.close(fd)
        return False


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--prefix", required=True, help="the wine prefix")
    ap.add_argument("--sim", required=True, help="the Linux modbus-test-sim")
    ap.add_argument("--sim-com", type=int, default=12)
    ap.add_argument("--stalled-com", type=int, default=13)
    ap.add_argument("command", nargs="+")
    a = ap.parse_args()
    env = dict(os.environ, QVM_TEST_SIM_COM=str(a.sim_com), QVM_TEST_STALLED_COM=str(a.stalled_com))
    with SimulatorLine(a.sim, a.prefix, a.sim_com), StalledLine(a.prefix, a.stalled_com):
        return subprocess.call(a.command, env=env)


if __name__ == "__main__":
    sys.exit(main())
