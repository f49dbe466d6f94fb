// The serial backend of the system the program runs on. Everything above the
// serial component (the window, the tools) gets its backend here and never
// names a platform's backend class.
#pragma once

#include <memory>
#include <string>

#include "ComPortBackend.h"

// Without a device, port n is the device the port map names for COMn
// (QvmPortMap::ResolveDevice). With one (a path such as /dev/ttyUSB0, or
// "\\.\COM12" on Windows) or a network line (tcp://HOST:PORT,
// rfc2217://HOST:PORT, modbus-tcp://HOST[:PORT]; also where the port map
// names one), every port number stands for that device.
std::unique_ptr<TComPortBackend> CreateSystemComPortBackend(const std::string& device = std::string());
