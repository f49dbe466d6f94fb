#!/usr/bin/env python3
"""The Windows installer under wine: a silent install for the current user
and one for all users; each time the installed files, the Start menu entry
and the uninstall entry are there and the installed window starts and shows
its form (Win32WindowTest.cpp, TheFormAsShipped, on Xvfb); then the silent
uninstall leaves none of them behind.

  installer_under_wine.py --prefix PREFIX --wine-run RUN --installer SETUP.exe --window-test TEST
"""

import argparse
import glob
import os
import subprocess
import sys
import time

from window_under_wine import VirtualDisplay

FILES = ["modbus-test.exe", "modbus-test-cli.exe", "README.txt", "user-guide.md", "uninstall.exe",
         "images/window.png"]
KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall\modbus-test"


def wine(run, args, env, timeout=120):
    return subprocess.run([run] + args, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=timeout)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--installer", required=True)
    ap.add_argument("--window-test", required=True)
    a = ap.parse_args()
    drive = os.path.join(a.prefix, "drive_c")
    modes = [
        ("/CurrentUser", "HKCU", os.path.join(drive, "users", "*", "AppData", "Local", "Programs", "modbus-test"),
         os.path.join(drive, "users", "*", "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs")),
        ("/AllUsers", "HKLM", os.path.join(drive, "Program Files", "modbus-test"),
         os.path.join(drive, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs")),
    ]
    failed = []
    with VirtualDisplay() as display:
        env = dict(os.environ, DISPLAY=display.display)
        for mode, hive, folder_glob, menu_glob in modes:
            problems = []
            r = wine(a.wine_run, [os.path.abspath(a.installer), "/S", mode], env)
            folders = glob.glob(folder_glob)
            if r.returncode != 0 or len(folders) != 1:
                problems.append("install: exit %d, folders %s" % (r.returncode, folders))
            else:
                folder = folders[0]
                missing = [f for f in FILES if not os.path.isfile(os.path.join(folder, f))]
                if missing:
                    problems.append("not installed: %s" % missing)
                links = glob.glob(os.path.join(menu_glob, "Modbus test.lnk"))
                if len(links) != 1:
                    problems.append("no Start menu entry")
                if wine(a.wine_run, ["reg", "query", hive + "\\" + KEY], env).returncode != 0:
                    problems.append("no uninstall entry in %s" % hive)
                t = wine(a.wine_run, [a.window_test, "--gtest_filter=*TheFormAsShipped"],
                         dict(env, QVM_TEST_IN_PLACE="1", QVM_TEST_SIM_COM="5", QVM_TEST_EXPECTED="/dev/null",
                              QVM_TEST_WINDOW_EXE=os.path.join(folder, "modbus-test.exe")), timeout=180)
                out = t.stdout.decode("utf-8", "replace")
                if t.returncode != 0:
                    problems.append("the installed window:\n" + out)
                else:
                    print("  " + next((l for l in out.splitlines() if "shown" in l), ""))
                # The uninstaller runs a copy of itself from the temporary folder and returns at once.
                wine(a.wine_run, [os.path.join(folder, "uninstall.exe"), "/S", mode], env)
                deadline = time.monotonic() + 60
                while os.path.exists(folder) and time.monotonic() < deadline:
                    time.sleep(0.2)
                if os.path.exists(folder):
                    problems.append("left behind: %s" % sorted(os.listdir(folder)))
                if glob.glob(os.path.join(menu_glob, "Modbus test.lnk")):
                    problems.append("the Start menu entry is left")
                if wine(a.wine_run, ["reg", "query", hive + "\\" + KEY], env).returncode == 0:
                    problems.append("the uninstall entry is left in %s" % hive)
            if problems:
                failed.append(mode)
                print("FAILED %s" % mode)
                for p in problems:
                    print("  " + p)
            else:
                print("ok     %s: installed, started, uninstalled" % mode)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
