/*
 * Turns the argument list into TCliArgs. Options are matched through FindCliOption and applied as
 * they are met, while every other word is kept in order for the command table's parser. Defaults
 * that depend on the command are then filled in, and the rules between options and commands are
 * checked. The set `given` holds the long names of the options typed, including the options they
 * count as. Later steps use it to tell a default from a typed value. Help or version returns
 * before any command is needed.
 */
#include "CliParse.h"

#include <cctype>
#include <set>

#include "CliCommands.h"
#include "CliOptions.h"

namespace {

// The driver options belong to the driver commands, --alt-map to the DAL's,
// --force to a restore.
void CheckDriverOptions(const TCliArgs& a) {
  const bool driver = a.Command == TCliCommand::Driver;
  if (a.Signature && !driver) throw TUsageError("--signature is for the dal and zor commands");
  if (a.AltRegMapping && !(driver && a.Driver.Family == TCalibrationFamily::Dal))
    throw TUsageError("--alt-map is for the dal commands");
  if (a.Force && !(driver && a.Driver.Action == TDriverAction::Restore))
    throw TUsageError("--force is for dal restore and zor restore");
  const bool identify = a.Command == TCliCommand::Service && a.Service.Action == TServiceAction::Identify;
  if ((a.Modbus || a.ExtInfo) && !identify) throw TUsageError("--modbus and --ext-info are for identify");
}

// Options that belong to some commands only.
void CheckCommandOptions(const TCliArgs& a, const std::set<std::string>& given) {
  const bool read = a.Command == TCliCommand::Read;
  const bool poll = a.Command == TCliCommand::Poll;
  const bool scan = a.Command == TCliCommand::Scan;
  // Each row names an option, whether the current command takes it, and the commands for the
  // message. Rows are matched against long names in `given`, so a short spelling is caught under
  // its long name.
  struct {
    const char* Option;
    bool Fits;
    const char* Commands;
  } const rules[] = {
      {"--format", read || poll, "read and poll"}, {"--order", read || poll, "read and poll"},
      {"--interval", poll, "poll"},                {"--count", poll, "poll"},
      {"--csv", poll, "poll"},                     {"--speeds", scan, "scan"},
      {"--reconnect-wait", poll, "poll"},
      {"--protocol", scan, "scan"},
  };
  for (const auto& r : rules)
    if (given.count(r.Option) && !r.Fits) throw TUsageError(std::string(r.Option) + " is for " + r.Commands);
  if (given.count("--order") && !given.count("--format"))
    throw TUsageError("--order: give --format with a 32- or 64-bit type (u32, s32, f32, u64, f64) as well");
}

}  // namespace

TCliArgs ParseCliArgs(const std::vector<std::string>& args, const std::string& sep) {
  TCliArgs a;
  std::vector<std::string> cmd;
  bool optionsDone = false;
  std::set<std::string> given;  // options met so far
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // A word goes to the command when options have ended, when it is a lone "-" or shorter, when
    // it does not start with '-', or when a digit follows the '-'. The digit rule lets a negative
    // number such as -5 reach the command.
    if (optionsDone || arg.size() < 2 || arg[0] != '-' || std::isdigit(static_cast<unsigned char>(arg[1]))) {
      cmd.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    std::string value;
    bool hasValue = false;
    // Only a long option splits at '=': "--addr=5" gives "--addr" and "5", and "--addr=" gives an
    // empty value. A short "-a=5" goes to the next branch with the value "=5".
    if (const std::size_t eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    } else if (arg[1] != '-' && arg.size() > 2) {
      // The short options mbpoll users type; a value may follow at once (-a5).
      value = arg.substr(2);
      hasValue = true;
      arg = arg.substr(0, 2);
    }
    const TCliOption* option = FindCliOption(arg);
    // A short spelling is accepted only when the table gives the option a letter. The message
    // quotes the word as typed, including any attached value.
    if (option == nullptr || (arg[1] != '-' && option->Short == 0)) throw TUsageError("unknown option '" + args[i] + "'");
    const std::string name = option->Long;
    // Refuses "-ab" for an option without a value, so short flags cannot be bundled.
    if (arg[1] != '-' && hasValue && option->Value == nullptr) throw TUsageError(arg + " takes no value");
    if (option->Once && given.count(name))
      throw TUsageError(name + " given twice: the tool talks to one port (" + a.Port + " was given first)");
    given.insert(name);
    // The option it counts as is marked as given too. This way, for example, -o stops the scan
    // default below from replacing the packet timeout.
    if (option->CountsAs != nullptr) given.insert(option->CountsAs);
    if (option->Value == nullptr) {
      if (hasValue) throw TUsageError(name + " takes no value");
      option->Apply(a, "");
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) throw TUsageError(name + ": missing value");
      // The next word is taken whatever it looks like, so "--addr -5" hands "-5" to Apply.
      value = args[++i];
    }
    option->Apply(a, value);
  }
  if (a.Help || a.Version) return a;
  if (cmd.empty()) throw TUsageError("no command given");
  const TCliCommandRow* row = FindCliCommand(cmd[0]);
  if (row == nullptr) throw TUsageError("unknown command '" + cmd[0] + "'");
  a.CommandText = cmd[0];
  row->Parse(a, cmd, sep);
  const bool zor = a.Command == TCliCommand::Driver && a.Driver.Family == TCalibrationFamily::Zor;
  const bool repeatGiven = given.count("--repeat") != 0;
  const bool serviceOnMeter = a.Command == TCliCommand::Service && !a.Modbus;
  // Unless --repeat was typed, meter, zor and non-Modbus service commands use kMeterRepeatCount.
  if ((a.Command == TCliCommand::Meter || zor || serviceOnMeter) && !repeatGiven) a.Repeat = kMeterRepeatCount;
  if (a.Command == TCliCommand::Scan) {
    // Most addresses stay silent: short waits, one attempt, unless given.
    if (!given.count("--packet-timeout")) a.PacketTimeout = kScanPacketTimeout;
    if (!given.count("--byte-timeout")) a.ByteTimeout = kScanByteTimeout;
    if (!repeatGiven) a.Repeat = kScanRepeat;
    // --baud alone scans that one speed.
    if (given.count("--baud") && !given.count("--speeds")) a.Scan.Bauds = {a.Baud};
    if (given.count("--addr")) throw TUsageError("--addr is not for scan: give the addresses as FIRST-LAST");
  }
  // ports map keeps the line settings with the entry.
  if (a.Command == TCliCommand::Ports) {
    a.Ports.Line.Parity = a.Parity;
    a.Ports.Line.StopBits = a.StopBits;
  }
  CheckDriverOptions(a);
  CheckCommandOptions(a, given);
  // Computed last, once the command and every option are known.
  a.WriteHeldBack = CliWriteHeldBack(a);
  return a;
}
