// modbus-test-cli: the window's Modbus test and dosing commands from a shell.
// Opens the port, runs one command through the same runners as the window,
// prints the data-log lines and the request (or one JSON object), closes the
// port and exits with the command's error code.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "CliArgs.h"
#include "CliOutput.h"
#include "CliPlatform.h"
#include "ComPortFactory.h"
#include "DriverCommands.h"
#include "MeterCommands.h"
#include "ModbusTestCommands.h"
#include "PollCommand.h"
#include "QvMComPort.h"
#include "QvmCalibrationFile.h"
#include "QvmPortOpenFailure.h"
#include "QvmSystemError.h"
#include "QvmText.h"
#include "QvmVersion.h"
#include "ScanCommand.h"
#include "ServiceCommands.h"
#include "qvmDal1538.h"
#include "qvmTrafficEvent.h"
#include "qvmZor360.h"

namespace {

constexpr const char* kProgram = "modbus-test-cli";
constexpr int kExitUsage = 64;
constexpr int kExitPortNotOpen = 6;
constexpr int kExitInterrupted = 130;

constexpr int kExitCannotCreate = 73;

// Ctrl-C and termination end the exchange under way at its next poll, so the
// port is closed properly. The scan has both masters at work.
std::atomic<TqvmCustomProtocol*> gActiveMaster{nullptr};
std::atomic<TqvmCustomProtocol*> gOtherMaster{nullptr};
std::atomic<bool> gInterrupted{false};

void OnInterrupt() {
  gInterrupted = true;
  if (TqvmCustomProtocol* master = gActiveMaster.load()) master->Cancel(true);
  if (TqvmCustomProtocol* master = gOtherMaster.load()) master->Cancel(true);
}

// Text of each error code, for stderr.
// Whether the command talks the meter protocol.
bool OnMeterLine(const TCliArgs& a) {
  return a.Command == TCliCommand::Meter ||
         (a.Command == TCliCommand::Driver && a.Driver.Family == TCalibrationFamily::Zor) ||
         (a.Command == TCliCommand::Service && !a.Modbus);
}

std::string ErrorText(const TCliArgs& a, std::uint32_t code, std::uint8_t exception) {
  if (OnMeterLine(a)) return QvmErrorText(code, TqvmProtocolKind::Meter);
  return QvmErrorText(code, TqvmProtocolKind::Modbus, exception);
}

TCommandOutcome RunCliCommand(TqvmModBusProtocol& mb, const TCliArgs& a, const TNumberFormat& fmt) {
  switch (a.Command) {
    case TCliCommand::Identify: return RunIdentify(mb, a.Addr);
    case TCliCommand::Read: return RunReadRegisters(mb, a.Addr, a.Start, a.Count, a.ShowLong, a.ShowFloat, fmt);
    case TCliCommand::Integrator: return RunReadIntegrator(mb, a.Addr, a.Row, fmt);
    case TCliCommand::Archive: return RunReadArchive(mb, a.Addr, a.Block);
    case TCliCommand::WriteRegister: return RunWriteRegister(mb, a.Addr, a.Start, a.Value);
    case TCliCommand::WriteRegisters: return RunWriteRegisters(mb, a.Addr, a.Start, a.Data);
    case TCliCommand::DoseGet: return RunReadDose(mb, a.Addr);
    case TCliCommand::DoseSet: return RunWriteDose(mb, a.Addr, a.Litres);
    case TCliCommand::DoseStart: return RunDoseCommand(mb, a.Addr, qvmModBusRegisters::kDoseCmdStart);
    case TCliCommand::DosePause: return RunDoseCommand(mb, a.Addr, qvmModBusRegisters::kDoseCmdPause);
    case TCliCommand::DoseStop: return RunDoseCommand(mb, a.Addr, qvmModBusRegisters::kDoseCmdStop);
    case TCliCommand::DoseReset: return RunDoseReset(mb, a.Addr);
    case TCliCommand::DoseState: return RunReadDoseState(mb, a.Addr);
    case TCliCommand::Meter: break;   // on the meter protocol component: RunMeterCommand
    case TCliCommand::Driver: break;  // on the drivers: RunDalCommand, RunZorCommand
    case TCliCommand::Ports: break;   // opens no port: RunPortsCommand
    case TCliCommand::Service: break; // on the window's runners: RunServiceCommand
    case TCliCommand::Poll: break;    // RunPoll
    case TCliCommand::Scan: break;    // RunScan
  }
  return {};
}

std::string OutcomeJson(const TCliArgs& a, const std::string& device, const TCommandOutcome& o,
                        const std::string& request, const TNumberFormat& fmt,
                        const std::vector<std::pair<std::string, std::string>>& extra,
                        const std::string& failure) {
  TJsonObject j;
  j.Str("command", a.CommandText);
  j.Str("port", a.Port);
  j.Str("device", device);
  j.Int("address", a.Addr);
  j.Bool("ok", o.Ok);
  j.Int("error", o.ErrorCode);
  if (o.ExceptionCode != 0) {
    j.Int("exception", o.ExceptionCode);
    j.Str("exception_name", QvmExceptionName(o.ExceptionCode));
  }
  if (!o.Ok) j.Str("message", failure.empty() ? ErrorText(a, o.ErrorCode, o.ExceptionCode) : failure);
  j.Str("request", request);
  if (o.Query) j.Str("query", *o.Query);
  j.Bool("sent", !o.Suppressed && o.ErrorCode != qvmErrBadCount);
  std::string lines = "[";
  for (std::size_t i = 0; i < o.Lines.size(); ++i) lines += (i ? "," : "") + JsonString(o.Lines[i]);
  j.Raw("lines", lines + "]");
  if (!o.DataHex.empty()) j.Str("data", o.DataHex);
  if (o.Text) j.Str("text", *o.Text);
  if (o.Long) j.Int("long", *o.Long);
  if (o.Ok && a.Command == TCliCommand::Read && a.Count >= 2) {
    // null for a pattern that is no finite number (INF, NAN, a signalling NaN)
    j.Num("float", o.Float ? *o.Float : NAN);
  }
  if (o.Ok && a.Command == TCliCommand::Integrator) j.Num("value", o.Value ? *o.Value : NAN);
  if (o.Ok && !a.Formats.empty()) {
    // Each format's values across the dump.
    const auto bytes = QvmText::ParseHexBytes(o.DataHex).value_or(std::vector<std::uint8_t>{});
    std::string values;
    for (const TValueType t : a.Formats) {
      std::string list;
      for (const TRegisterValue& v : DecodeRegisters(bytes, a.Start, t, a.Order))
        list += (list.empty() ? "" : ",") + v.Json;
      values += (values.empty() ? "" : ",") + JsonString(ValueTypeName(t)) + ":[" + list + "]";
    }
    j.Str("order", WordOrderName(a.Order));
    j.Raw("values", "{" + values + "}");
  }
  if (o.Dose) {
    j.Num("dose", *o.Dose);
    j.Str("dose_text", FormatDose(*o.Dose, fmt));
  }
  if (o.State) {
    j.Int("state", *o.State);
    j.Str("state_text", DoseStateText(*o.State));
  }
  for (const auto& [key, value] : extra) j.Raw(key.c_str(), value);
  return j.Text();
}

// The register read's dump in the number formats asked for: a heading per
// format, then each value with its first register.
std::vector<std::string> FormatLines(const TCliArgs& a, const TCommandOutcome& o, const TNumberFormat& fmt) {
  std::vector<std::string> lines;
  const auto bytes = QvmText::ParseHexBytes(o.DataHex).value_or(std::vector<std::uint8_t>{});
  for (const TValueType t : a.Formats) {
    const unsigned width = ValueTypeRegisters(t);
    lines.push_back(std::string(ValueTypeName(t)) + (width > 1 ? std::string(" ") + WordOrderName(a.Order) : "") + ":");
    const auto values = DecodeRegisters(bytes, a.Start, t, a.Order, fmt.DecimalSeparator);
    for (const TRegisterValue& v : values) lines.push_back("  [" + std::to_string(v.Register) + "] " + v.Text);
    const std::size_t left = bytes.size() / 2 - values.size() * width;
    if (left != 0)
      lines.push_back("  (" + std::to_string(left) + (left == 1 ? " register" : " registers") + " left over)");
  }
  return lines;
}

// A run that ends before anything is sent: the message on stderr and, with
// --json, an object with the keys every run's object has.
int NothingSent(const TCliArgs& a, const std::string& device, int code, const std::string& message) {
  std::cerr << kProgram << ": " << message << "\n";
  if (a.Json) {
    TJsonObject j;
    j.Str("command", a.CommandText);
    j.Str("port", a.Port);
    j.Str("device", device);
    j.Int("address", a.Addr);
    j.Bool("ok", false);
    j.Int("error", static_cast<std::uint64_t>(code));
    j.Str("message", message);
    j.Str("request", "");
    j.Bool("sent", false);
    j.Raw("lines", "[]");
    std::cout << j.Text() << std::endl;
  }
  return code;
}

// The backup a restore writes, read and checked before the port is opened.
std::optional<TCalibration> LoadRestoreFile(const TCliArgs& a, std::string& message) {
  auto r = QvmCalibrationFile::Load(a.Driver.File);
  if (!r.Calibration) {
    message = r.Error;
    return std::nullopt;
  }
  const auto problems = CheckCalibration(*r.Calibration, a.Driver.Family);
  if (!problems.empty()) {
    message = a.Driver.File + ": cannot be restored: " + problems.front();
    for (std::size_t k = 1; k < problems.size(); ++k) message += "; " + problems[k];
    return std::nullopt;
  }
  return r.Calibration;
}

int Run(const TCliArgs& a, const TNumberFormat& fmt) {
  // A device path stands for itself; COMn goes through the port map.
  TqvmComPort port(CreateSystemComPortBackend(a.DevicePath));
  port.SetComPort(a.DevicePath.empty() ? a.ComNumber : 1);
  port.SetBaudRate(a.Baud);
  const std::string device = port.DeviceName();

  const bool driver = a.Command == TCliCommand::Driver;
  TDriverRun driverRun;
  if (driver) {
    driverRun.Command = a.Driver;
    driverRun.NetAddr = a.Addr;
    driverRun.Force = a.Force;
    driverRun.Format = fmt;
    if (a.Driver.Action == TDriverAction::Restore) {
      std::string message;
      driverRun.Restore = LoadRestoreFile(a, message);
      if (!driverRun.Restore) return NothingSent(a, device, static_cast<int>(kExitBackupFile), message);
    }
  }
  // The poll's CSV file is made before anything goes on the line.
  std::ofstream csv;
  if (a.Command == TCliCommand::Poll && !a.Poll.CsvPath.empty()) {
    csv.open(a.Poll.CsvPath, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!csv)
      return NothingSent(a, device, kExitCannotCreate,
                         "cannot create " + a.Poll.CsvPath + ": " + QvmSystemErrorText(errno));
  }

  // The Modbus and the meter master, each with its driver's operations.
  const bool meter = OnMeterLine(a);
  TqvmDal1538 mb;
  TqvmZor360 zet;
  TqvmCustomProtocol& master = meter ? static_cast<TqvmCustomProtocol&>(zet) : mb;
  for (TqvmCustomProtocol* m : {static_cast<TqvmCustomProtocol*>(&mb), static_cast<TqvmCustomProtocol*>(&zet)}) {
    m->SetComPort(&port);
    m->SetPacketTimeout(a.PacketTimeout);
    m->SetByteTimeout(a.ByteTimeout);
    m->SetRepeatCount(a.Repeat);
    m->SetEWrite(a.Write);
    if (a.Trace) {
      // Each attempt's request and reply with the time and the attempt's outcome.
      m->SetTrafficObserver([](const TqvmTrafficEvent& e) { std::cerr << QvmTrafficText(e) << std::endl; });
    }
  }
  if (driver) {
    // The signature decides EWrite by its own rule; --write forces writing on.
    if (a.Signature) {
      mb.SetSignature(*a.Signature);
      zet.SetSignature(*a.Signature);
    }
    if (a.Write) master.SetEWrite(true);
    mb.SetAltRegMapping(a.AltRegMapping);
  }

  if (a.Command == TCliCommand::Scan) {
    TScanRun scan;
    scan.Args = &a;
    scan.Device = device;
    scan.Interrupted = &gInterrupted;
    scan.Progress = !a.Json && StderrIsTerminal();
    gActiveMaster = &mb;
    gOtherMaster = &zet;
    if (gInterrupted) return kExitInterrupted;
    const int status = RunScan(port, mb, zet, scan, std::cout, std::cerr);
    gActiveMaster = nullptr;
    gOtherMaster = nullptr;
    return status;
  }

  if (!port.Open()) {
    // The port, the device it stands for, the OS's reason and, when access
    // was refused, how to get it.
    return NothingSent(a, device, kExitPortNotOpen, QvmPortOpenFailureText(a.Port, device, port.LastOsError()));
  }
  // Both masters: the identification may use the other one.
  gActiveMaster = &master;
  gOtherMaster = &master == static_cast<TqvmCustomProtocol*>(&mb) ? static_cast<TqvmCustomProtocol*>(&zet) : &mb;
  if (gInterrupted) {
    mb.Cancel(true);
    zet.Cancel(true);
  }

  if (a.Command == TCliCommand::Poll) {
    TPollRun poll;
    poll.Args = &a;
    poll.DecimalSeparator = fmt.DecimalSeparator;
    poll.Interrupted = &gInterrupted;
    poll.DeviceLost = [&port] { return port.DeviceLost(); };
    poll.Csv = csv.is_open() ? &csv : nullptr;
    const int status = RunPoll(mb, poll, std::cout, std::cerr);
    gActiveMaster = nullptr;
    gOtherMaster = nullptr;
    port.Close();
    if (csv.is_open()) {
      csv.close();
      if (!csv) {
        std::cerr << kProgram << ": " << a.Poll.CsvPath << ": could not be written completely\n";
        return status == 0 ? kExitCannotCreate : status;
      }
    }
    return status;
  }

  TCommandOutcome o;
  std::vector<std::pair<std::string, std::string>> extraJson;
  std::string failure;
  if (driver) {
    TDriverOutcome d = meter ? RunZorCommand(zet, driverRun) : RunDalCommand(mb, driverRun);
    o = std::move(d.Log);
    extraJson = std::move(d.Json);
    failure = std::move(d.Message);
  } else if (a.Command == TCliCommand::Service) {
    TServiceRun run;
    run.Command = a.Service;
    run.NetAddr = a.Addr;
    run.Modbus = a.Modbus;
    run.ExtInfo = a.ExtInfo;
    TServiceOutcome s = RunServiceCommand(zet, mb, run);
    o = std::move(s.Log);
    extraJson = std::move(s.Json);
    failure = std::move(s.Message);
    for (const std::string& note : s.Notes) std::cerr << kProgram << ": " << note << "\n";
  } else if (meter) {
    TMeterOutcome m = RunMeterCommand(zet, a.Addr, a.Meter);
    o = std::move(m.Log);
    extraJson = std::move(m.Json);
  } else {
    o = RunCliCommand(mb, a, fmt);
  }
  gActiveMaster = nullptr;
  gOtherMaster = nullptr;
  const bool lost = port.DeviceLost();
  port.Close();

  // A write held back for lack of --write did not happen: it is reported as
  // refused, never as success.
  if (o.Suppressed) {
    o.Ok = false;
    o.ErrorCode = qvmErrBadCount;
    o.Lines = {"Failed", "ErrCode=" + std::to_string(qvmErrBadCount)};
    failure = std::string("nothing was sent: ") + (meter ? "meter writes are" : "function 16 is") +
              " sent only with --write";
  }
  // An exchange cut short by Ctrl-C is no timeout.
  const bool cancelled = gInterrupted && !o.Ok && o.ErrorCode == qvmErrTimeout && (mb.Cancelled() || zet.Cancelled());
  if (cancelled) {
    o.Lines = {"Failed", "Cancelled"};
    failure = "cancelled (interrupted)";
  }
  // The exception reply by its name.
  if (!o.Ok && o.ExceptionCode != 0) {
    const auto at = std::find(o.Lines.begin(), o.Lines.end(), "ErrCode=" + std::to_string(o.ErrorCode));
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", o.ExceptionCode);
    const std::string name = QvmExceptionName(o.ExceptionCode);
    o.Lines.insert(at == o.Lines.end() ? at : at + 1,
                   std::string("Exception ") + hex + (name.empty() ? "" : " " + name));
  }
  if (a.Command == TCliCommand::Read && o.Ok && !a.Formats.empty()) {
    const auto lines = FormatLines(a, o, fmt);
    o.Lines.insert(o.Lines.end(), lines.begin(), lines.end());
  }

  const std::string request = o.Suppressed ? std::string() : master.LastSent();
  if (a.Json) {
    TCommandOutcome shown = o;
    if (cancelled) shown.ErrorCode = kExitInterrupted;
    std::cout << OutcomeJson(a, device, shown, request, fmt, extraJson, failure) << std::endl;
  } else {
    for (const std::string& line : o.Lines) std::cout << Printable(line) << "\n";
    if (o.Query && !o.Query->empty() && !o.Suppressed)
      std::cout << *o.Query << "\n";
    else if (!o.Suppressed && !request.empty())
      std::cout << request << "\n";
    std::cout.flush();
  }
  if (cancelled) {
    std::cerr << kProgram << ": " << a.CommandText << " cancelled (interrupted); the port is closed\n";
    return kExitInterrupted;
  }
  if (gInterrupted) {
    std::cerr << kProgram << ": interrupted\n";
    return kExitInterrupted;
  }
  if (!o.Ok) {
    std::cerr << kProgram << ": " << a.CommandText << (o.Suppressed ? ": " : " failed: ")
              << (failure.empty() ? ErrorText(a, o.ErrorCode, o.ExceptionCode) : failure);
    if (lost) std::cerr << " (the device " << device << " is gone)";
    std::cerr << "\n";
    return static_cast<int>(o.ErrorCode);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareConsole();
  std::setlocale(LC_ALL, "");
  // The lines use the user's decimal separator, as the window's do.
  const lconv* lc = std::localeconv();
  TNumberFormat fmt;
  if (lc != nullptr && lc->decimal_point != nullptr && lc->decimal_point[0] != '\0')
    fmt.DecimalSeparator = lc->decimal_point;

  TCliArgs args;
  try {
    args = ParseCliArgs(std::vector<std::string>(argv + 1, argv + argc), fmt.DecimalSeparator);
  } catch (const TUsageError& e) {
    std::cerr << kProgram << ": " << e.what() << "\nTry '" << kProgram << " --help'.\n";
    return kExitUsage;
  }
  if (args.Help) {
    std::cout << CliHelp();
    return 0;
  }
  if (args.Version) {
    std::cout << kProgram << " " << kQvmVersion << "\n";
    return 0;
  }
  if (args.Command == TCliCommand::Ports) return RunPortsCommand(args.Ports, args.Json, std::cout, std::cerr);
  InstallInterruptHandler(OnInterrupt);
  return Run(args, fmt);
}
