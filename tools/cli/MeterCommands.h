// The meter commands of modbus-test-cli without the program around them: each
// runs one operation of the meter protocol component (port already open) at
// the given address and returns the lines to print ("OK" and what was read,
// or "Failed" and "ErrCode=N"), the decoded values and further JSON members.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "MeterCliArgs.h"
#include "ModbusTestCommands.h"

class TqvmZetProtocol;

struct TMeterOutcome {
  // Ok, ErrorCode, Lines, DataHex (bytes read), Text (identification or
  // version, UTF-8) and Suppressed (a write held back for lack of EWrite).
  TCommandOutcome Log;
  // Further JSON members: key and value as JSON text.
  std::vector<std::pair<std::string, std::string>> Json;
};

TMeterOutcome RunMeterCommand(TqvmZetProtocol& zet, std::uint8_t netAddr, const TMeterCommand& cmd);
