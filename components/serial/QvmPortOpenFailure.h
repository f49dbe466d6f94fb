// What a user is told when a serial port does not open: the port, the device
// it stands for and the system's reason, and for "Permission denied" how to
// get access (on Debian: membership of the group that owns the device,
// "dialout", which counts only from the next login). One text for every
// place that reports it: the window's status tip, the command-line tool's
// message, the traffic monitor.
#pragma once

#include <string>

// "cannot open COM3 (/dev/ttyUSB0): No such file or directory"; a reason that
// begins with the device name is not repeated. Port is the name the user
// chose (COM3 or a path), Device what it stands for, Reason the system's text
// (TqvmComPort::LastOsError). A permission hint follows on lines of its own.
std::string QvmPortOpenFailureText(const std::string& Port, const std::string& Device, const std::string& Reason);

// The permission hint alone (no trailing line end), for Device, or empty when
// Reason is not the system's "Permission denied".
std::string QvmPortPermissionHint(const std::string& Device, const std::string& Reason);
