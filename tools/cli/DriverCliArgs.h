// The driver commands of modbus-test-cli ("dal ACTION ..." for the DAL
// instruments on Modbus, "zor ACTION ..." for the meters on the meter
// protocol): what to do, on which channel and coefficient, with which value or
// backup file. Checked before the port is touched: a value the coefficient
// cannot hold is refused here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QvmCalibration.h"
#include "qvmCoefficients.h"

enum class TDriverAction {
  Number,     // device number
  Version,    // dal: software version
  G,          // live values of a channel
  Gmax,       // dal only
  Sfr,
  Coefficient,  // read one K or Obr value, or write it when Value is given
  Reset,      // factory values (ResetK)
  FastReset,  // zor: the meter's own reset (0x77 0x77)
  ResetDev,   // zor: the device reset (0x77 0x78)
  Table,      // the K and Obr tables of a channel or both
  Backup,     // the whole calibration into a file
  Restore,    // the whole calibration from a file
};

struct TDriverCommand {
  TCalibrationFamily Family = TCalibrationFamily::Dal;
  TDriverAction Action = TDriverAction::Number;
  std::uint8_t Channel = 1;  // 1 or 2; Table: 0 for both
  QvmCoefficients::TTable Table = QvmCoefficients::TTable::K;
  std::uint8_t Index = 0;
  std::optional<float> Value;  // Coefficient: the value to write
  std::string File;            // Backup, Restore
};

// cmd holds "dal" or "zor", the action and its arguments. Values take "." or
// the given decimal separator. Throws TUsageError.
TDriverCommand ParseDriverCommand(const std::vector<std::string>& cmd, const std::string& decimalSeparator);
