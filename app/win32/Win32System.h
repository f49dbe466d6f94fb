// What the Win32 window asks of the system besides its controls: where its
// settings file lives and which COM ports this PC has.
#pragma once

#include <string>
#include <vector>

// The settings file: beside the executable (its path with ".ini") when that
// file exists or the folder can be written; else
// modbus-test.ini in the user's configuration folder (QvmConfigDir.h:
// %APPDATA%\modbus-test), which the first write makes.
std::wstring Win32SettingsPath();

// The numbers of the COM ports that exist now (COM1 is 1), in order: the
// names the system knows (QvmSerialDevices::List).
std::vector<int> Win32ComPortsPresent();
