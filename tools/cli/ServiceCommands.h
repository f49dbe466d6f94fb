// The identification and correction commands of modbus-test-cli, on the
// window's own runners: the lines to print (the status text the window would
// show first), further JSON members and the exit code.
#pragma once

#include <cstdint>

#include "CliExitCodes.h"
#include "CommandOutcome.h"
#include "ServiceCliArgs.h"

class TqvmDal1538;
class TqvmZor360;



struct TServiceRun {
  TServiceCommand Command;
  std::uint8_t NetAddr = 1;
  bool Modbus = false;   // identify over Modbus
  bool ExtInfo = false;  // identify: the extended ZOR-340 path
};

// Ok, ErrorCode (the exit code), Lines, Text, Json, Message (what failed) and
// Notes (values clamped).
TCommandOutcome RunServiceCommand(TqvmZor360& Zor, TqvmDal1538& Dal, const TServiceRun& Run);
