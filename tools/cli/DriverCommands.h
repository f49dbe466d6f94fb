// The driver commands of modbus-test-cli without the program around them:
// each runs on the instrument's driver (port open, signature, EWrite and
// AltRegMapping already set) and returns the lines to print ("OK" and what
// was read, or "Failed" and "ErrCode=N"), further JSON members and, where the
// failure is the command's own, a message saying what went wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DriverCliArgs.h"
#include "ModbusTestCommands.h"
#include "QvmCalibration.h"

class TqvmDal1538;
class TqvmZor360;

// Exit codes of the calibration commands beyond the drivers' LastError codes.
inline constexpr std::uint32_t kExitCalibrationDiffers = 9;  // read back, the instrument differs
inline constexpr std::uint32_t kExitBackupFile = 10;         // the backup file could not be read or written

struct TDriverOutcome {
  // Ok, ErrorCode, ExceptionCode, Lines and Suppressed (a write EWrite held back).
  TCommandOutcome Log;
  // Further JSON members: key and value as JSON text.
  std::vector<std::pair<std::string, std::string>> Json;
  // What failed, for stderr, when the generic text of ErrorCode would not say.
  std::string Message;
};

struct TDriverRun {
  TDriverCommand Command;
  std::uint8_t NetAddr = 1;  // above 127: refused, nothing sent
  // Restore: the calibration from the file, read and checked beforehand.
  std::optional<TCalibration> Restore;
  // Restore: also onto an instrument of another device number.
  bool Force = false;
  TNumberFormat Format;
};

TDriverOutcome RunDalCommand(TqvmDal1538& Dal, const TDriverRun& Run);
TDriverOutcome RunZorCommand(TqvmZor360& Zor, const TDriverRun& Run);
