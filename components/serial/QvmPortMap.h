// Which device a numbered COM port stands for. On Linux the user's port map
// decides: a link (or file) named COMn in the port-map folder names the
// device of port n; with no entry COMn is /dev/ttyS(n-1). On Windows COMn is
// the device "\\.\COMn" itself and there is no port map. Port 0 names no device.
#pragma once

#include <cstdint>
#include <string>

namespace QvmPortMap {

// Folder of the port map: ${XDG_CONFIG_HOME:-$HOME/.config}/modbus-test/ports
// (an XDG_CONFIG_HOME that is not absolute is ignored; with no HOME, the
// account's home folder). Empty on Windows.
std::string PortMapDir();

// The device of port ComPort; empty for port 0.
std::string ResolveDevice(std::uint8_t comPort);

}  // namespace QvmPortMap
