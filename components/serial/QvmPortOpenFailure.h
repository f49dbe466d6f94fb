// What a user is told when a serial port does not open: the port, the device
// it stands for and the system's reason, and for "Permission denied" what
// gives access. That depends on the device: membership of its group when
// the group may read and write it (counted only from the next login), else no
// group can help and a udev rule or the administrator must. One text for
// every place that reports it: the command-line tool's messages in English,
// the window's status tip and traffic monitor in Russian.
#pragma once

#include <string>

#include "QvmLanguage.h"

// "cannot open COM3 (/dev/ttyUSB0): No such file or directory"; a reason that
// begins with the device name is not repeated. Port is the name the user
// chose (COM3 or a path), Device what it stands for, Reason the system's text
// (TqvmComPort::LastOsError). A permission hint follows on lines of its own.
std::string QvmPortOpenFailureText(const std::string& Port, const std::string& Device, const std::string& Reason,
                                   TqvmLanguage Language = TqvmLanguage::English);

// The permission hint alone (no trailing line end), for Device, or empty when
// Reason is not the system's "Permission denied".
std::string QvmPortPermissionHint(const std::string& Device, const std::string& Reason,
                                  TqvmLanguage Language = TqvmLanguage::English);

// How this user may come to use a device that refuses them, as the device's
// owner, group and mode tell (links followed).
struct TqvmPortAccess {
  enum class TWay {
    JoinGroup,  // the device's group may read and write it: join it (also when the device cannot be asked)
    NewLogin,   // the user is in that group already, though not in this login
    NoGroup,    // no group may use it (root's group, or no read and write for the group)
    NotByMode,  // its mode lets the user in: something else refuses (an access list, a security policy)
  };
  TWay Way = TWay::JoinGroup;
  std::string Device;  // the device itself (the link followed), or as given when it cannot be asked
  std::string Owner;   // owner and group names; empty when the device cannot be asked
  std::string Group;   // the group to join (JoinGroup, NewLogin: "dialout" when the device cannot be asked)
  unsigned Mode = 0;   // permission bits, e.g. 0600
};
TqvmPortAccess QvmPortAccess(const std::string& Device);
// The way alone, from the device's permission bits Mode, whether the user
// owns it, whether its group is root's, and whether the user is in that
// group in this login (InGroupNow) or from the next one (InGroupLater).
TqvmPortAccess::TWay QvmPortAccessWay(unsigned Mode, bool UserOwns, bool RootGroup, bool InGroupNow,
                                      bool InGroupLater);

// The hint for Access, as QvmPortPermissionHint words it.
std::string QvmPortAccessText(const TqvmPortAccess& Access, TqvmLanguage Language = TqvmLanguage::English);
