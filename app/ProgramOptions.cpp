/*
 * Answers the window program's own options before any window exists: --help (or -h) prints
 * kWindowHelp, --version prints the program name and kQvmVersion, both to the given stream.
 */
#include "ProgramOptions.h"

#include <cstring>

#include "QvmVersion.h"

const char* const kWindowHelp =
    R"(Usage: modbus-test [--help | --version]

The "Modbus test" window: a service tool for metering instruments (heat, mass
and volume meters, dosing controllers) on a serial line, over Modbus RTU. Pick
the port, the baud rate and the instrument's network address, then one button
a command: identification (function 17), a run of registers, one of 34
integrators, a 128-byte archive block (function 65).

Options:
  --help      this text
  --version   the program's version
Qt's own options (-platform NAME, -style NAME, ...) are passed on to Qt.

Settings:
  modbus-test.ini beside the program when that file exists, or when that
  folder is writable and is not the one the program was installed in (a
  portable copy); otherwise (an installed program)
  ${XDG_CONFIG_HOME:-~/.config}/modbus-test/modbus-test.ini. Section
  [Signature]: Port (1..16, saved when the port changes), Baud (0 9600,
  1 19200, 2 57600), NetAddr (0..127), ExtInfo (0 or 1).

Ports:
  COMn is the device that the port map names: the symbolic link
  ${XDG_CONFIG_HOME:-~/.config}/modbus-test/ports/COMn, else /dev/ttyS<n-1>.
  The tip of the port list names the device of each port;
  'modbus-test-cli ports' lists the serial devices and the map and makes the
  links. Opening a serial device needs membership of the 'dialout' group.
)";

std::optional<int> HandleProgramOptions(int argc, const char* const* argv, std::ostream& Out) {
  // The first of --help, -h or --version wins wherever it stands, so "--version --help" prints
  // only the version; every other argument is passed over and stays in argv for Qt.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Out << kWindowHelp;
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      Out << "modbus-test " << kQvmVersion << "\n";
      return 0;
    }
  }
  // No option of ours was found, so the caller goes on to build the window with the arguments
  // untouched.
  return std::nullopt;
}
