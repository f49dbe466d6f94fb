// modbus-test-cli ports: the serial devices present with what the system
// knows of them, and the port map (which device each COMn stands for);
// "ports map COMn DEVICE" and "ports unmap COMn" change the map's links. No
// port is opened.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "ComLineSettings.h"

enum class TPortsAction { List, Map, Unmap };

struct TPortsCommand {
  TPortsAction Action = TPortsAction::List;
  std::uint8_t ComPort = 0;  // map, unmap
  std::string Device;        // map: as given
  TComLineSettings Line;     // map: the parity and stop bits the entry sets, if any
};


// Runs the command: its text (or, with Json, one JSON object) to Out, the
// messages to Err. Returns the exit status.
int RunPortsCommand(const TPortsCommand& Command, bool Json, std::ostream& Out, std::ostream& Err);
