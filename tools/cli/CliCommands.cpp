/*
 * Turns the command words of the command line into TCliArgs, runs each parsed command on the
 * context's Dal or Zor link, and adds what its printing needs. Each parser throws TUsageError on a
 * bad word count, range or name, so nothing reaches a port until every argument has been checked.
 * kCommands ties each first word to its parser, run kind, runner and printer. FindCliCommand and
 * CliCommandRow look rows up by that word. kWritingCommands lists the commands that change the
 * instrument, and CliWriteHeldBack uses it to hold back writes that lack --write or an accepted
 * signature.
 */
#include "CliCommands.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "CliOutput.h"
#include "CliWords.h"
#include "DriverCommands.h"
#include "MeterCommands.h"
#include "QvmText.h"
#include "ServiceCommands.h"
#include "qvmCustomProtocol.h"
#include "qvmDal1538.h"
#include "qvmModbusFrame.h"
#include "qvmZetFrame.h"
#include "qvmZor360.h"

namespace {

using TWords = std::vector<std::string>;

// cmd[0] is read as the command name, so cmd must hold at least one word. The count n includes
// that name word.
void ExpectArgs(const TWords& cmd, std::size_t n, const std::string& usage) {
  ExpectCliArgCount(cmd.size(), n, cmd[0], usage);
}

// --- parsers ---------------------------------------------------------------------------------

void ParseId(TCliArgs& a, const TWords& cmd, const std::string&) {
  ExpectArgs(cmd, 1, "id");
  a.Command = TCliCommand::Identify;
}

// read and poll (poll repeats the read)
void ParseRead(TCliArgs& a, const TWords& cmd, const std::string&) {
  // read and poll share this parser, and the first word alone decides which command is stored.
  const std::string& name = cmd[0];
  ExpectArgs(cmd, 3, name + " START COUNT");
  a.Command = name == "read" ? TCliCommand::Read : TCliCommand::Poll;
  a.Start = static_cast<std::uint16_t>(ParseCliNumber(cmd[1], 0, 65535, "START"));
  // COUNT must be at least 1, and QvmModbus::kMaxReadCount is its upper bound.
  a.Count = static_cast<std::uint16_t>(ParseCliNumber(cmd[2], 1, QvmModbus::kMaxReadCount, "COUNT"));
}

// A leading digit selects the numeric form: "12" is checked against 0..kIntegratorCount-1, while
// "x12" or "-1" go to the name lookup. Both forms give the same row index.
int ParseRow(const std::string& text) {
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
    return static_cast<int>(ParseCliNumber(text, 0, kIntegratorCount - 1, "ROW"));
  const int row = FindIntegratorRow(text);
  if (row < 0)
    throw TUsageError("ROW: '" + text + "' is neither " + CliRange(0, kIntegratorCount - 1) +
                      " nor an integrator name");
  return row;
}

void ParseIntegrator(TCliArgs& a, const TWords& cmd, const std::string&) {
  ExpectArgs(cmd, 2, "integrator ROW");
  a.Command = TCliCommand::Integrator;
  a.Row = ParseRow(cmd[1]);
}

void ParseArchive(TCliArgs& a, const TWords& cmd, const std::string&) {
  ExpectArgs(cmd, 2, "archive BLOCK");
  a.Command = TCliCommand::Archive;
  a.Block = static_cast<std::uint16_t>(ParseCliNumber(cmd[1], 0, 65535, "BLOCK"));
}

void ParseWriteRegister(TCliArgs& a, const TWords& cmd, const std::string&) {
  ExpectArgs(cmd, 3, "write-register REG VALUE");
  a.Command = TCliCommand::WriteRegister;
  a.Start = static_cast<std::uint16_t>(ParseCliNumber(cmd[1], 0, 65535, "REG"));
  a.Value = static_cast<std::uint16_t>(ParseCliNumber(cmd[2], 0, 65535, "VALUE"));
}

void ParseWriteRegisters(TCliArgs& a, const TWords& cmd, const std::string&) {
  // At least START and one byte are needed. Exact argument counts don't apply here, because the
  // byte list has any length.
  if (cmd.size() < 3) throw TUsageError("write-registers: missing arguments; usage: write-registers START HEXBYTE...");
  a.Command = TCliCommand::WriteRegisters;
  a.Start = static_cast<std::uint16_t>(ParseCliNumber(cmd[1], 0, 65535, "START"));
  a.Data = ParseCliHexBytes(cmd, 2, "write-registers");
  // Registers are two bytes each. Five bytes are refused, and six bytes give three registers,
  // which must not exceed kMaxWriteCount.
  if (a.Data.size() % 2 != 0)
    throw TUsageError("write-registers: " + std::to_string(a.Data.size()) +
                      " data bytes do not make whole registers (two bytes each)");
  if (a.Data.size() / 2 > QvmModbus::kMaxWriteCount)
    throw TUsageError("write-registers: " + std::to_string(a.Data.size() / 2) +
                      " registers are more than one request carries (" + std::to_string(QvmModbus::kMaxWriteCount) +
                      ")");
}

void ParseDose(TCliArgs& a, const TWords& cmd, const std::string& sep) {
  const std::string usage = "dose get|set LITRES|start|pause|stop|reset|state";
  if (cmd.size() < 2) throw TUsageError("dose: missing arguments; usage: " + usage);
  const std::string& what = cmd[1];
  // CommandText is set before the action is validated, so an unknown action still names itself in
  // it.
  a.CommandText = "dose " + what;
  struct {
    const char* Name;
    TCliCommand Command;
  } static constexpr kDose[] = {
      {"get", TCliCommand::DoseGet},     {"start", TCliCommand::DoseStart}, {"pause", TCliCommand::DosePause},
      {"stop", TCliCommand::DoseStop},   {"reset", TCliCommand::DoseReset}, {"state", TCliCommand::DoseState},
  };
  // "set" is handled apart because it alone takes an argument. Every action in kDose must be
  // exactly two words.
  if (what == "set") {
    ExpectArgs(cmd, 3, "dose set LITRES");
    a.Command = TCliCommand::DoseSet;
    // The parsed litres are divided by ten before storing: a parse result of 25 is stored as 2.5.
    a.Litres = ParseCliLitres(cmd[2], sep) / 10.0;
    return;
  }
  for (const auto& d : kDose) {
    if (what == d.Name) {
      ExpectArgs(cmd, 2, std::string("dose ") + d.Name);
      a.Command = d.Command;
      return;
    }
  }
  throw TUsageError("dose: unknown action '" + what + "'; usage: " + usage);
}

void ParseScan(TCliArgs& a, const TWords& cmd, const std::string&) {
  // With no range argument, First and Last keep their defaults from TScanSettings.
  if (cmd.size() > 2) throw TUsageError("scan: too many arguments; usage: scan [FIRST[-LAST]]");
  a.Command = TCliCommand::Scan;
  if (cmd.size() == 2) {
    const std::string& range = cmd[1];
    const std::size_t dash = range.find('-');
    // Without a dash, substr(0, npos) is the whole word, so "5" scans 5 to 5. "5-20" scans 5
    // through 20, and "20-5" is refused below.
    a.Scan.First = static_cast<std::uint8_t>(ParseCliNumber(range.substr(0, dash), 0, kQvmMaxNetAddr, "FIRST"));
    a.Scan.Last = dash == std::string::npos
                      ? a.Scan.First
                      : static_cast<std::uint8_t>(ParseCliNumber(range.substr(dash + 1), 0, kQvmMaxNetAddr, "LAST"));
    if (a.Scan.Last < a.Scan.First) throw TUsageError("scan: " + range + ": LAST is below FIRST");
  }
}

void ParseMeter(TCliArgs& a, const TWords& cmd, const std::string&) {
  a.Command = TCliCommand::Meter;
  a.Meter = ParseMeterCommand(cmd);
  // CommandText is built only after ParseMeterCommand returns, so input it rejects leaves
  // CommandText unset.
  a.CommandText = "meter " + cmd[1];
}

void ParseService(TCliArgs& a, const TWords& cmd, const std::string& sep) {
  a.Command = TCliCommand::Service;
  a.Service = ParseServiceCommand(cmd, sep);
  // Only "correction" gets a two-word CommandText here. The other service words leave it
  // unchanged.
  if (cmd.size() > 1 && cmd[0] == "correction") a.CommandText = cmd[0] + " " + cmd[1];
}

void ParseDriver(TCliArgs& a, const TWords& cmd, const std::string& sep) {
  a.Command = TCliCommand::Driver;
  a.Driver = ParseDriverCommand(cmd, sep);
  a.CommandText = cmd[0] + " " + cmd[1];
}

void ParsePorts(TCliArgs& a, const TWords& cmd, const std::string&) {
  a.Command = TCliCommand::Ports;
  const std::string usage = "ports [map COMn DEVICE|URL | unmap COMn]";
  // A bare "ports" stays with the default TPortsCommand and sets no CommandText.
  if (cmd.size() == 1) return;
  const std::string& what = cmd[1];
  a.CommandText = "ports " + what;
  if (what == "map") {
    ExpectArgs(cmd, 4, "ports map COMn DEVICE|URL");
    a.Ports.Action = TPortsAction::Map;
    a.Ports.Device = cmd[3];
    if (a.Ports.Device.empty()) throw TUsageError("ports map: empty device name");
#ifdef _WIN32
    // Another port of this PC by its number: its device name.
    if (const auto other = ParseCliComName(a.Ports.Device, "ports map COMn PORT"))
      a.Ports.Device = "\\\\.\\COM" + std::to_string(*other);
#endif
  } else if (what == "unmap") {
    ExpectArgs(cmd, 3, "ports unmap COMn");
    a.Ports.Action = TPortsAction::Unmap;
  } else {
    throw TUsageError("ports: unknown action '" + what + "'; usage: " + usage);
  }
  // Both map and unmap take COMn as the third word. It is parsed after the branch so that both
  // share one check and one message.
  const auto com = ParseCliComName(cmd[2], a.CommandText + " COMn");
  if (!com) throw TUsageError(a.CommandText + ": '" + cmd[2] + "' is not COMn (n 1..255)");
  a.Ports.ComPort = *com;
}

// --- runners ---------------------------------------------------------------------------------

TCommandOutcome RunId(TCliRunContext& c) { return RunIdentify(c.Dal, c.Args.Addr); }

TCommandOutcome RunRead(TCliRunContext& c) {
  const TCliArgs& a = c.Args;
  return RunReadRegisters(c.Dal, a.Addr, a.Start, a.Count, a.ShowLong, a.ShowFloat, c.Format);
}

TCommandOutcome RunIntegrator(TCliRunContext& c) { return RunReadIntegrator(c.Dal, c.Args.Addr, c.Args.Row, c.Format); }

TCommandOutcome RunArchive(TCliRunContext& c) { return RunReadArchive(c.Dal, c.Args.Addr, c.Args.Block); }

TCommandOutcome RunWriteOne(TCliRunContext& c) { return RunWriteRegister(c.Dal, c.Args.Addr, c.Args.Start, c.Args.Value); }

TCommandOutcome RunWriteMany(TCliRunContext& c) {
  return RunWriteRegisters(c.Dal, c.Args.Addr, c.Args.Start, c.Args.Data);
}

TCommandOutcome RunDose(TCliRunContext& c) {
  const TCliArgs& a = c.Args;
  namespace Reg = qvmModBusRegisters;
  // default covers DoseState, the only dose command without its own case. Non-dose commands never
  // reach this runner.
  switch (a.Command) {
    case TCliCommand::DoseGet: return RunReadDose(c.Dal, a.Addr);
    case TCliCommand::DoseSet: return RunWriteDose(c.Dal, a.Addr, a.Litres);
    case TCliCommand::DoseStart: return RunDoseCommand(c.Dal, a.Addr, Reg::kDoseCmdStart);
    case TCliCommand::DosePause: return RunDoseCommand(c.Dal, a.Addr, Reg::kDoseCmdPause);
    case TCliCommand::DoseStop: return RunDoseCommand(c.Dal, a.Addr, Reg::kDoseCmdStop);
    case TCliCommand::DoseReset: return RunDoseReset(c.Dal, a.Addr);
    default: return RunReadDoseState(c.Dal, a.Addr);
  }
}

TCommandOutcome RunMeter(TCliRunContext& c) { return RunMeterCommand(c.Zor, c.Args.Addr, c.Args.Meter); }

TCommandOutcome RunService(TCliRunContext& c) {
  TServiceRun run;
  run.Command = c.Args.Service;
  run.NetAddr = c.Args.Addr;
  run.Modbus = c.Args.Modbus;
  run.ExtInfo = c.Args.ExtInfo;
  return RunServiceCommand(c.Zor, c.Dal, run);
}

TCommandOutcome RunDriver(TCliRunContext& c) {
  TDriverRun run;
  run.Command = c.Args.Driver;
  run.NetAddr = c.Args.Addr;
  run.Force = c.Args.Force;
  run.Format = c.Format;
  run.Restore = c.Restore;
  // The driver's family picks the link: Zor commands go over the Zor link, and all others over
  // Dal.
  return c.Args.Driver.Family == TCalibrationFamily::Zor ? RunZorCommand(c.Zor, run) : RunDalCommand(c.Dal, run);
}

// --- what the printing adds ----------------------------------------------------------------

// The register read's dump in the number formats asked for: a heading per
// format, then each value with its first register; for JSON each format's
// values across the dump, and the first two registers as a single.
void PrintRead(const TCliArgs& a, const TNumberFormat& fmt, TCommandOutcome& o) {
  // A failed read adds nothing, so its JSON has neither "float" nor "values".
  if (!o.Ok) return;
  // null for a pattern that is no finite number (INF, NAN, a signalling NaN)
  if (a.Count >= 2) o.Json.emplace_back("float", JsonNumber(o.Float ? *o.Float : NAN));
  if (a.Formats.empty()) return;
  // Hex that does not parse gives no bytes, so every format then decodes nothing.
  const auto bytes = QvmText::ParseHexBytes(o.DataHex).value_or(std::vector<std::uint8_t>{});
  std::string values;
  for (const TValueType t : a.Formats) {
    const unsigned width = ValueTypeRegisters(t);
    // Only multi-register types name the word order in their heading, because one register has no
    // order to choose.
    o.Lines.push_back(std::string(ValueTypeName(t)) + (width > 1 ? std::string(" ") + WordOrderName(a.Order) : "") +
                      ":");
    const auto decoded = DecodeRegisters(bytes, a.Start, t, a.Order, fmt.DecimalSeparator);
    for (const TRegisterValue& v : decoded) o.Lines.push_back("  [" + std::to_string(v.Register) + "] " + v.Text);
    // Registers that don't fill a whole value are reported. With 5 registers and a 2-register
    // type, there are 2 values and 1 register left over.
    const std::size_t left = bytes.size() / 2 - decoded.size() * width;
    if (left != 0)
      o.Lines.push_back("  (" + std::to_string(left) + (left == 1 ? " register" : " registers") + " left over)");
    std::string list;
    // This second decode omits the decimal separator, so the JSON values are kept apart from the
    // locale-formatted text lines.
    for (const TRegisterValue& v : DecodeRegisters(bytes, a.Start, t, a.Order))
      list += (list.empty() ? "" : ",") + v.Json;
    values += (values.empty() ? "" : ",") + JsonString(ValueTypeName(t)) + ":[" + list + "]";
  }
  o.Json.emplace_back("order", JsonString(WordOrderName(a.Order)));
  o.Json.emplace_back("values", "{" + values + "}");
}

void PrintIntegrator(const TCliArgs&, const TNumberFormat&, TCommandOutcome& o) {
  if (o.Ok) o.Json.emplace_back("value", JsonNumber(o.Value ? *o.Value : NAN));
}

// kOutcome is short for the run kind shared by most rows of kCommands.
constexpr auto kOutcome = TCliRunKind::Outcome;

// Row order matters: CliCommandRow falls back to row 0 ("id"). poll, scan and ports have no
// runner, because their run kinds are handled outside this table.
const TCliCommandRow kCommands[] = {
    {"id", ParseId, kOutcome, RunId, nullptr},
    {"read", ParseRead, kOutcome, RunRead, PrintRead},
    {"integrator", ParseIntegrator, kOutcome, RunIntegrator, PrintIntegrator},
    {"archive", ParseArchive, kOutcome, RunArchive, nullptr},
    {"poll", ParseRead, TCliRunKind::Poll, nullptr, nullptr},
    {"scan", ParseScan, TCliRunKind::Scan, nullptr, nullptr},
    {"write-register", ParseWriteRegister, kOutcome, RunWriteOne, nullptr},
    {"write-registers", ParseWriteRegisters, kOutcome, RunWriteMany, nullptr},
    {"dose", ParseDose, kOutcome, RunDose, nullptr},
    {"meter", ParseMeter, kOutcome, RunMeter, nullptr},
    {"dal", ParseDriver, kOutcome, RunDriver, nullptr},
    {"zor", ParseDriver, kOutcome, RunDriver, nullptr},
    {"ports", ParsePorts, TCliRunKind::Ports, nullptr, nullptr},
    {"identify", ParseService, kOutcome, RunService, nullptr},
    {"correction", ParseService, kOutcome, RunService, nullptr},
    {"stamp", ParseService, kOutcome, RunService, nullptr},
};

}  // namespace

std::span<const TCliCommandRow> CliCommands() { return kCommands; }

const TCliCommandRow* FindCliCommand(const std::string& word) {
  for (const TCliCommandRow& row : kCommands) {
    if (word == row.Word) return &row;
  }
  return nullptr;
}

// The first word of CommandText picks the row. An empty or unknown word gives the "id" row.
const TCliCommandRow& CliCommandRow(const TCliArgs& a) {
  const std::string word = a.CommandText.substr(0, a.CommandText.find(' '));
  const TCliCommandRow* row = FindCliCommand(word);
  return row != nullptr ? *row : kCommands[0];
}

namespace {

bool IsDriverAction(const TCliArgs& a, TDriverAction action) {
  return a.Command == TCliCommand::Driver && a.Driver.Action == action;
}

// The third field says whether a row's permission comes from CliDriverWritesAllowed (true) or from
// --write alone (false).
const TCliWritingCommand kWritingCommands[] = {
    {"write-register REG VALUE", [](const TCliArgs& a) { return a.Command == TCliCommand::WriteRegister; }, false},
    {"write-registers START HEXBYTE...",
     [](const TCliArgs& a) { return a.Command == TCliCommand::WriteRegisters; }, false},
    {"meter write AREA ADDR HEXBYTE...",
     [](const TCliArgs& a) { return a.Command == TCliCommand::Meter && a.Meter.Action == TMeterAction::Write; },
     false},
    {"meter set-clock",
     [](const TCliArgs& a) { return a.Command == TCliCommand::Meter && a.Meter.Action == TMeterAction::SetClock; },
     false},
    {"meter unlock",
     [](const TCliArgs& a) { return a.Command == TCliCommand::Meter && a.Meter.Action == TMeterAction::Unlock; },
     false},
    {"meter cmd CODE (all but the read codes)",
     [](const TCliArgs& a) {
       // Meter cmd counts as writing only for codes that QvmZet::IsReadCommand does not mark as
       // reads.
       return a.Command == TCliCommand::Meter && a.Meter.Action == TMeterAction::Cmd && !QvmZet::IsReadCommand(a.Meter.Code);
     },
     false},
    {"dal|zor k|obr CH IDX VALUE",
     [](const TCliArgs& a) { return IsDriverAction(a, TDriverAction::Coefficient) && a.Driver.Value.has_value(); },
     true},
    {"dal|zor reset", [](const TCliArgs& a) { return IsDriverAction(a, TDriverAction::Reset); }, true},
    {"zor fast-reset", [](const TCliArgs& a) { return IsDriverAction(a, TDriverAction::FastReset); }, true},
    {"zor reset-dev", [](const TCliArgs& a) { return IsDriverAction(a, TDriverAction::ResetDev); }, true},
    {"dal|zor restore FILE", [](const TCliArgs& a) { return IsDriverAction(a, TDriverAction::Restore); }, true},
    {"correction write FK01 FK02 FKU1 FKU2",
     [](const TCliArgs& a) {
       return a.Command == TCliCommand::Service && a.Service.Action == TServiceAction::CorrectionWrite;
     },
     false},
};

}  // namespace

std::span<const TCliWritingCommand> CliWritingCommands() { return kWritingCommands; }

// The first matching row is returned, and nullptr marks a command that does not write.
const TCliWritingCommand* FindCliWritingCommand(const TCliArgs& a) {
  for (const TCliWritingCommand& w : kWritingCommands) {
    if (w.Is(a)) return &w;
  }
  return nullptr;
}

// A command that does not write is never held back. Signature rows pass with --write or an
// accepted signature, and all other rows pass only with --write.
bool CliWriteHeldBack(const TCliArgs& a) {
  const TCliWritingCommand* w = FindCliWritingCommand(a);
  if (w == nullptr) return false;
  return !(w->Signature ? CliDriverWritesAllowed(a) : a.Write);
}

// True for meter commands, Zor driver commands, and service commands not run over Modbus.
bool CliOnMeterLine(const TCliArgs& a) {
  return a.Command == TCliCommand::Meter ||
         (a.Command == TCliCommand::Driver && a.Driver.Family == TCalibrationFamily::Zor) ||
         (a.Command == TCliCommand::Service && !a.Modbus);
}
