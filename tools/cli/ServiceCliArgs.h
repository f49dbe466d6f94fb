// The window's identification and correction commands on the command line:
// "identify", "correction read", "correction write FK01 FK02 FKU1 FKU2" and
// "stamp". Checked before the port is touched.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "CorrectionCommands.h"

// The coefficients' names as the command line and its output call them, in
// the block's order.
inline constexpr std::array<const char*, kCorrectionCount> kCorrectionNames = {"FK01", "FK02", "FKU1", "FKU2"};

enum class TServiceAction { Identify, CorrectionRead, CorrectionWrite, Stamp };

struct TServiceCommand {
  TServiceAction Action = TServiceAction::Identify;
  // correction write: the values as given (not clamped).
  TCorrection Values{};
};

// cmd holds the command's words. Throws TUsageError.
TServiceCommand ParseServiceCommand(const std::vector<std::string>& cmd, const std::string& decimalSeparator);
