// The driver commands of modbus-test-cli without the program around them:
// each runs on the instrument's driver (port open, signature, EWrite and
// AltRegMapping already set) and returns the lines to print ("OK" and what
// was read, or "Failed" and "ErrCode=N"), further JSON members and, where the
// failure is the command's own, a message saying what went wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "CliExitCodes.h"
#include "DriverCliArgs.h"
#include "ModbusTestCommands.h"
#include "QvmCalibration.h"

class TqvmDal1538;
class TqvmZor360;



struct TDriverRun {
  TDriverCommand Command;
  std::uint8_t NetAddr = 1;  // above 127: refused, nothing sent
  // Restore: the calibration from the file, read and checked beforehand.
  std::optional<TCalibration> Restore;
  // Restore: also onto an instrument of another device number.
  bool Force = false;
  TNumberFormat Format;
};

// Ok, ErrorCode, ExceptionCode, Lines, Suppressed (a write EWrite held back),
// Json and, where the failure is the command's own, Message.
TCommandOutcome RunDalCommand(TqvmDal1538& Dal, const TDriverRun& Run);
TCommandOutcome RunZorCommand(TqvmZor360& Zor, const TDriverRun& Run);
