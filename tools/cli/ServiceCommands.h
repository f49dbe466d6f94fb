// The identification and correction commands of modbus-test-cli, on the
// window's own runners: the lines to print (the status text the window would
// show first), further JSON members and the exit code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ModbusTestCommands.h"
#include "ServiceCliArgs.h"

class TqvmDal1538;
class TqvmZor360;

// Exit code of an instrument the command does not support (no "DAL" in its
// identification text) or of an instrument of no known kind.
inline constexpr std::uint32_t kExitUnsupported = 11;

struct TServiceOutcome {
  TCommandOutcome Log;  // Ok, ErrorCode (the exit code), Lines
  std::vector<std::pair<std::string, std::string>> Json;
  std::string Message;  // what failed, for stderr
  std::vector<std::string> Notes;  // for stderr (values clamped)
};

struct TServiceRun {
  TServiceCommand Command;
  std::uint8_t NetAddr = 1;
  bool Modbus = false;   // identify over Modbus
  bool ExtInfo = false;  // identify: the extended ZOR-340 path
};

TServiceOutcome RunServiceCommand(TqvmZor360& Zor, TqvmDal1538& Dal, const TServiceRun& Run);
