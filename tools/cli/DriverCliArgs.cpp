/*
 * Parses the words after "dal" or "zor" into a TDriverCommand. Any first word other than "dal" is
 * taken as zor. The action word is looked up in a table that says which family allows it. The
 * action then fixes how many words follow and parses the channel, coefficient index, value or file
 * name. Each family's usage text lists its actions for the error messages.
 */
#include "DriverCliArgs.h"

#include "CliWords.h"
#include "QvmText.h"
#include "qvmDal1538.h"

using QvmCoefficients::TTable;

namespace {

constexpr const char* kDalUsage =
    "dal number|version|g CH|gmax CH|sfr CH|k CH IDX [VALUE]|obr CH IDX [VALUE]|reset|table CH|all|"
    "backup FILE|restore FILE";
constexpr const char* kZorUsage =
    "zor number|g CH|sfr CH|k CH IDX [VALUE]|obr CH IDX [VALUE]|reset|fast-reset|reset-dev|table CH|all|"
    "backup FILE|restore FILE";

struct TActionRow {
  const char* Name;
  TDriverAction Action;
  bool Dal, Zor;
};

// k and obr share the Coefficient action; the word itself later picks the table.
constexpr TActionRow kActions[] = {
    {"number", TDriverAction::Number, true, true},       {"version", TDriverAction::Version, true, false},
    {"g", TDriverAction::G, true, true},                 {"gmax", TDriverAction::Gmax, true, false},
    {"sfr", TDriverAction::Sfr, true, true},             {"k", TDriverAction::Coefficient, true, true},
    {"obr", TDriverAction::Coefficient, true, true},     {"reset", TDriverAction::Reset, true, true},
    {"fast-reset", TDriverAction::FastReset, false, true}, {"reset-dev", TDriverAction::ResetDev, false, true},
    {"table", TDriverAction::Table, true, true},         {"backup", TDriverAction::Backup, true, true},
    {"restore", TDriverAction::Restore, true, true},
};

// Channels count from 1 to kChannelCount.
std::uint8_t ParseChannel(const std::string& text) {
  return static_cast<std::uint8_t>(ParseCliNumber(text, 1, QvmCoefficients::kChannelCount, "CH"));
}

}  // namespace

TDriverCommand ParseDriverCommand(const std::vector<std::string>& cmd, const std::string& sep) {
  TDriverCommand d;
  const bool dal = cmd[0] == "dal";
  d.Family = dal ? TCalibrationFamily::Dal : TCalibrationFamily::Zor;
  const std::string usage = dal ? kDalUsage : kZorUsage;
  if (cmd.size() < 2) throw TUsageError(cmd[0] + ": missing arguments; usage: " + usage);
  const std::string& action = cmd[1];
  const std::string command = cmd[0] + " " + action;
  const TActionRow* row = nullptr;
  for (const TActionRow& r : kActions)
    if (action == r.Name && (dal ? r.Dal : r.Zor)) row = &r;
  if (row == nullptr) throw TUsageError(cmd[0] + ": unknown action '" + action + "'; usage: " + usage);
  d.Action = row->Action;

  switch (d.Action) {
    case TDriverAction::Number:
    case TDriverAction::Version:
    case TDriverAction::Reset:
    case TDriverAction::FastReset:
    case TDriverAction::ResetDev:
      // These take no arguments, so the usage shown is the command itself.
      ExpectCliArgCount(cmd.size(), 2, command, command);
      break;
    case TDriverAction::G:
    case TDriverAction::Gmax:
    case TDriverAction::Sfr:
      ExpectCliArgCount(cmd.size(), 3, command, command + " CH");
      d.Channel = ParseChannel(cmd[2]);
      break;
    case TDriverAction::Coefficient: {
      // Four words read a coefficient and five write it. Any other count is reported against five,
      // so three words say missing and six say too many.
      if (cmd.size() != 4) ExpectCliArgCount(cmd.size(), 5, command, command + " CH IDX [VALUE]");
      d.Table = action == "k" ? TTable::K : TTable::Obr;
      d.Channel = ParseChannel(cmd[2]);
      d.Index = static_cast<std::uint8_t>(ParseCliNumber(cmd[3], 0, QvmCoefficients::kIndexCount - 1, "IDX"));
      if (cmd.size() == 5) {
        const auto v = QvmText::ParseSingle(cmd[4], sep);
        if (!v) throw TUsageError("VALUE: '" + cmd[4] + "' is not a number within single precision");
        // Only the DAL checks the value against what the index can hold. For zor, any
        // single-precision value is taken.
        if (dal && !TqvmDal1538::CanHold(d.Index, *v)) {
          throw TUsageError("VALUE: " + cmd[4] + " cannot be kept: index 0 holds a whole number from " +
                            std::to_string(TqvmDal1538::kIndex0Min) + " to " +
                            std::to_string(TqvmDal1538::kIndex0Max));
        }
        d.Value = *v;
      }
      break;
    }
    case TDriverAction::Table:
      ExpectCliArgCount(cmd.size(), 3, command, command + " CH|all");
      // Channel 0 stands for all channels; parsed channels start at 1.
      d.Channel = cmd[2] == "all" ? 0 : ParseChannel(cmd[2]);
      break;
    case TDriverAction::Backup:
    case TDriverAction::Restore:
      ExpectCliArgCount(cmd.size(), 3, command, command + " FILE");
      // An empty argument typed as "" still counts as a word, so it passes the count and is
      // refused here.
      if (cmd[2].empty()) throw TUsageError(command + ": empty file name");
      d.File = cmd[2];
      break;
  }
  return d;
}
