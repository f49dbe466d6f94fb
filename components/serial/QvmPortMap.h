// Which device a numbered COM port stands for: the user's port map decides,
// an entry named COMn in the port-map folder naming the line of port n.
//   Linux: the entry is a link (or file) naming the device, or holding a
//     network line's URL; with no entry COMn is /dev/ttyS(n-1).
//   Windows: the entry is a text file port-COMn whose first line names a
//     network line's URL or another port ("\\.\COM12"); with no entry COMn
//     is the device "\\.\COMn" itself.
// Port 0 names no device. Paths are UTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ComLineSettings.h"

namespace QvmPortMap {

// Folder of the port map: "ports" in the user's configuration folder
// (QvmConfigDir.h): ${XDG_CONFIG_HOME:-$HOME/.config}/modbus-test/ports,
// %APPDATA%\modbus-test\ports on Windows; empty when there is none.
std::string PortMapDir();

// The device of port ComPort; empty for port 0. An entry whose link holds a
// network line (tcp://, rfc2217://, modbus-tcp://) gives that text.
std::string ResolveDevice(std::uint8_t comPort);

// The parity and stop bits the entry of port ComPort sets (the file ENTRY.line
// beside the entry, holding "8E1" and the like); both unset without one.
TComLineSettings EntryLine(std::uint8_t comPort);
// Line with what it leaves unset taken from the entry of port ComPort.
TComLineSettings WithEntryLine(std::uint8_t comPort, TComLineSettings line);

// The entry of port ComPort in the folder (whether it exists or not).
std::string EntryPath(std::uint8_t comPort);
// What the entry of port ComPort names (on Linux what its link holds); empty
// without an entry, or for a plain file on Linux.
std::string EntryTarget(std::uint8_t comPort);

struct TEntry {
  std::uint8_t ComPort = 0;
  std::string Path;    // the entry itself, .../ports/COMn
  std::string Target;  // what the entry names (Linux: the link; empty for a plain file)
  TComLineSettings Line;  // parity and stop bits the entry sets, if any
};
// The entries COM1 .. COM255 there are, in number order.
std::vector<TEntry> Entries();

// Makes port ComPort stand for Device: the link COMn -> Device, made in place
// of any entry there (never half made: a new link is renamed over the old);
// the folder is made when missing (on Windows the entry is a file holding
// Device). False with the reason in *Error. A parity or stop-bit count set in
// Line is kept with the entry (and the port's earlier ones dropped).
bool Map(std::uint8_t comPort, const std::string& device, std::string* error,
         const TComLineSettings& line = TComLineSettings());
// Removes the entry of port ComPort and its line settings, so that it is
// /dev/ttyS(n-1) (Windows: "\\.\COMn") again.
// *Existed tells whether there was one. False with the reason in *Error.
bool Unmap(std::uint8_t comPort, bool* existed, std::string* error);

}  // namespace QvmPortMap
