// The meter commands of modbus-test-cli without the program around them: each
// runs one operation of the meter protocol component (port already open) at
// the given address and returns the lines to print ("OK" and what was read,
// or "Failed" and "ErrCode=N"), the decoded values and further JSON members.
#pragma once

#include <cstdint>

#include "MeterCliArgs.h"
#include "CommandOutcome.h"

class TqvmZetProtocol;


// Ok, ErrorCode, Lines, DataHex (bytes read), Text (identification or version,
// UTF-8), Suppressed (a write held back for lack of EWrite) and Json.
TCommandOutcome RunMeterCommand(TqvmZetProtocol& zet, std::uint8_t netAddr, const TMeterCommand& cmd);
