// Which lines the meter protocol can go over, and what a user is told of a
// line it cannot. Its frames pass unchanged over a serial device, a device
// server's raw tunnel and an RFC 2217 line; a Modbus TCP line carries only
// Modbus requests, each in its MBAP frame, and the meter protocol has no such
// form. One decision and one text for every place that refuses such a line:
// the meter master itself, the command-line tool (in English) and the window
// (in Russian), each before anything is sent.
#pragma once

#include <string>

#include "ComPortBackend.h"
#include "QvmLanguage.h"

// True when the meter protocol's frames can go over a line of this kind.
bool QvmZetLineCarries(TComLineKind Kind);

// "COM7 (modbus-tcp://10.0.0.5:502) is a Modbus TCP line: the meter protocol
// cannot go over it". Port is the name the user chose (COM7 or a URL), Device
// what it stands for, named only when it differs from Port.
std::string QvmZetLineRefusalText(const std::string& Port, const std::string& Device,
                                  TqvmLanguage Language = TqvmLanguage::English);
