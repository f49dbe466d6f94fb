// modbus-test-cli: the window's commands (Modbus tests, dosing, identification,
// correction), the meter protocol's and the drivers' calibration commands, the
// port map, the repeated read and the search for instruments, from a shell.
// Parses the line, sets up the port and both masters, runs the command of its
// row in the command table (CliCommands.h), prints its outcome (the data-log
// lines and the request, or one JSON object), closes the port and exits with
// the command's status (CliExitCodes.h).
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstddef>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "CliCommands.h"
#include "CliExitCodes.h"
#include "CliHelp.h"
#include "CliOutput.h"
#include "CliParse.h"
#include "CliPlatform.h"
#include "ComPortFactory.h"
#include "PollCommand.h"
#include "PortsCommand.h"
#include "QvMComPort.h"
#include "QvmCalibrationFile.h"
#include "QvmPortOpenFailure.h"
#include "QvmSystemError.h"
#include "QvmVersion.h"
#include "ScanCommand.h"
#include "qvmDal1538.h"
#include "qvmTrafficEvent.h"
#include "qvmZetLine.h"
#include "qvmZor360.h"

namespace {

constexpr const char* kProgram = "modbus-test-cli";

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

// What a LastError code means, in the words of the command's protocol.
std::string ErrorText(const TCliArgs& a, std::uint32_t code, std::uint8_t exception) {
  if (CliOnMeterLine(a)) return QvmErrorText(code, TqvmProtocolKind::Meter);
  return QvmErrorText(code, TqvmProtocolKind::Modbus, exception);
}

std::string OutcomeJson(const TCliArgs& a, const std::string& device, const TCommandOutcome& o,
                        const std::string& request, const TNumberFormat& fmt) {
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
  if (!o.Ok) j.Str("message", o.Message.empty() ? ErrorText(a, o.ErrorCode, o.ExceptionCode) : o.Message);
  j.Str("request", request);
  if (o.Query) j.Str("query", *o.Query);
  j.Bool("sent", !o.Suppressed && o.ErrorCode != qvmErrBadCount);
  std::string lines = "[";
  for (std::size_t i = 0; i < o.Lines.size(); ++i) lines += (i ? "," : "") + JsonString(o.Lines[i]);
  j.Raw("lines", lines + "]");
  if (!o.DataHex.empty()) j.Str("data", o.DataHex);
  if (o.Text) j.Str("text", *o.Text);
  if (o.Long) j.Int("long", *o.Long);
  if (o.Dose) {
    j.Num("dose", *o.Dose);
    j.Str("dose_text", FormatDose(*o.Dose, fmt));
  }
  if (o.State) {
    j.Int("state", *o.State);
    j.Str("state_text", DoseStateText(*o.State));
  }
  for (const auto& [key, value] : o.Json) j.Raw(key.c_str(), value);
  return j.Text();
}

// A run that ends before anything is sent: the message on stderr and, with
// --json, an object with the keys every run's object has.
int NothingSent(const TCliArgs& a, const std::string& device, std::uint32_t code, const std::string& message) {
  std::cerr << kProgram << ": " << message << "\n";
  if (a.Json) {
    TJsonObject j;
    j.Str("command", a.CommandText);
    j.Str("port", a.Port);
    j.Str("device", device);
    j.Int("address", a.Addr);
    j.Bool("ok", false);
    j.Int("error", code);
    j.Str("message", message);
    j.Str("request", "");
    j.Bool("sent", false);
    j.Raw("lines", "[]");
    std::cout << j.Text() << std::endl;
  }
  return static_cast<int>(code);
}

// The backup a restore writes, read and checked before the port is opened.
std::optional<TCalibration> LoadRestoreFile(const TCliArgs& a, std::string* message) {
  auto loaded = QvmCalibrationFile::Load(a.Driver.File, message);
  if (!loaded) return std::nullopt;
  const auto problems = CheckCalibration(*loaded, a.Driver.Family);
  if (!problems.empty()) {
    *message = a.Driver.File + ": cannot be restored: " + problems.front();
    for (std::size_t k = 1; k < problems.size(); ++k) *message += "; " + problems[k];
    return std::nullopt;
  }
  return loaded;
}

// The Modbus and the meter master on one port, each with its driver's
// operations, set as the command line says.
struct TMasters {
  TqvmDal1538 Dal;
  TqvmZor360 Zor;

  TMasters(TqvmComPort& port, const TCliArgs& a) {
    for (TqvmCustomProtocol* m : {static_cast<TqvmCustomProtocol*>(&Dal), static_cast<TqvmCustomProtocol*>(&Zor)}) {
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
    if (a.Command == TCliCommand::Driver) {
      // The signature decides EWrite by its own rule; --write forces writing on.
      if (a.Signature) {
        Dal.SetSignature(*a.Signature);
        Zor.SetSignature(*a.Signature);
      }
      if (a.Write) Line(a).SetEWrite(true);
      Dal.SetAltRegMapping(a.AltRegMapping);
    }
  }
  // The master the command talks through.
  TqvmCustomProtocol& Line(const TCliArgs& a) {
    return CliOnMeterLine(a) ? static_cast<TqvmCustomProtocol&>(Zor) : static_cast<TqvmCustomProtocol&>(Dal);
  }
  // Ctrl-C reaches both from now on (the identification may use the other one).
  void Watch(TqvmCustomProtocol& first) {
    gActiveMaster = &first;
    gOtherMaster = &first == static_cast<TqvmCustomProtocol*>(&Dal) ? static_cast<TqvmCustomProtocol*>(&Zor)
                                                                     : static_cast<TqvmCustomProtocol*>(&Dal);
    if (gInterrupted) {
      Dal.Cancel(true);
      Zor.Cancel(true);
    }
  }
  // Before the port goes, the replies still owed to requests that went
  // unanswered are waited for and dropped, so that a run that follows at
  // once does not take them for its own (Ctrl-C ends the wait).
  void LetOwedRepliesPass() {
    Dal.AwaitOwedReplies();
    Zor.AwaitOwedReplies();
  }
  ~TMasters() {
    gActiveMaster = nullptr;
    gOtherMaster = nullptr;
  }
};

int RunScanCommand(const TCliArgs& a, TqvmComPort& port, const std::string& device, TMasters& m) {
  TScanRun scan;
  scan.Args = &a;
  scan.Device = device;
  scan.Interrupted = &gInterrupted;
  scan.Progress = !a.Json && StderrIsTerminal();
  gActiveMaster = &m.Dal;
  gOtherMaster = &m.Zor;
  if (gInterrupted) return kExitInterrupted;
  return RunScan(port, m.Dal, m.Zor, scan, std::cout, std::cerr);
}

int RunPollCommand(const TCliArgs& a, const TNumberFormat& fmt, TqvmComPort& port, TMasters& m, std::ofstream& csv) {
  TPollRun poll;
  poll.Args = &a;
  poll.DecimalSeparator = fmt.DecimalSeparator;
  poll.Interrupted = &gInterrupted;
  poll.DeviceLost = [&port] { return port.DeviceLost(); };
  poll.Reopen = [&port] {
    port.Close();
    return port.Open();
  };
  poll.Csv = csv.is_open() ? &csv : nullptr;
  const int status = RunPoll(m.Dal, poll, std::cout, std::cerr);
  m.LetOwedRepliesPass();
  port.Close();
  if (csv.is_open()) {
    csv.close();
    if (!csv) {
      std::cerr << kProgram << ": " << a.Poll.CsvPath << ": could not be written completely\n";
      return status == 0 ? static_cast<int>(kExitCannotCreate) : status;
    }
  }
  return status;
}

// The outcome as the tool shows it: a held-back write as refused, an exchange
// cut short by Ctrl-C as cancelled, the exception by its name and what the
// command's row adds; then the lines and the request (or one JSON object) on
// stdout, what failed on stderr. Returns the exit status.
int PrintOutcome(const TCliArgs& a, const TNumberFormat& fmt, const TCliCommandRow& row, const std::string& device,
                 TCommandOutcome o, const std::string& lastSent, bool cancelledExchange, bool lost) {
  for (const std::string& note : o.Notes) std::cerr << kProgram << ": " << note << "\n";
  // A write held back for lack of --write did not happen: it is reported as
  // refused, never as success, and the log says why.
  if (o.Suppressed) {
    const TCliWritingCommand* w = FindCliWritingCommand(a);
    const bool signature = w != nullptr && w->Signature;
    o.Lines.clear();
    MarkCommandFailed(o, kExitRefused);
    o.Lines.push_back(signature ? "Nothing was sent: neither --write nor a --signature that allows writing was given"
                                : "Nothing was sent: --write was not given");
    o.Message = std::string("nothing was sent: commands that write to the instrument are sent only with --write") +
                (signature ? " or a --signature that allows writing" : "");
  }
  // An exchange cut short by Ctrl-C is no timeout.
  const bool cancelled = gInterrupted && !o.Ok && o.ErrorCode == qvmErrTimeout && cancelledExchange;
  if (cancelled) {
    o.Lines = {"Failed", "Cancelled"};
    o.ErrCodeLine.reset();
    o.Message = "cancelled (interrupted)";
  }
  // The exception reply by its name.
  if (!o.Ok && o.ExceptionCode != 0 && o.ErrCodeLine) {
    o.Lines.insert(o.Lines.begin() + static_cast<std::ptrdiff_t>(*o.ErrCodeLine + 1),
                   "Exception " + QvmExceptionText(o.ExceptionCode));
  }
  if (row.Print) row.Print(a, fmt, o);

  const std::string request = o.Suppressed ? std::string() : lastSent;
  if (a.Json) {
    TCommandOutcome shown = o;
    if (cancelled) shown.ErrorCode = kExitInterrupted;
    std::cout << OutcomeJson(a, device, shown, request, fmt) << std::endl;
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
              << (o.Message.empty() ? ErrorText(a, o.ErrorCode, o.ExceptionCode) : o.Message);
    if (lost) std::cerr << " (the device " << device << " is gone)";
    std::cerr << "\n";
    return static_cast<int>(o.ErrorCode);
  }
  return 0;
}

int Run(const TCliArgs& a, const TNumberFormat& fmt) {
  const TCliCommandRow& row = CliCommandRow(a);
  if (row.Kind == TCliRunKind::Ports) return RunPortsCommand(a.Ports, a.Json, std::cout, std::cerr);
  // A device path stands for itself; COMn goes through the port map.
  TqvmComPort port(CreateSystemComPortBackend(a.DevicePath));
  port.SetComPort(a.DevicePath.empty() ? a.ComNumber : 1);
  port.SetBaudRate(a.Baud);
  port.SetParity(a.Parity);
  port.SetStopBits(a.StopBits);
  const std::string device = port.DeviceName();
  if (!QvmZetLineCarries(port.LineKind()) &&
      (CliOnMeterLine(a) || (a.Command == TCliCommand::Scan && a.Scan.Meter)))
    return NothingSent(a, device, kExitUsage,
                       QvmZetLineRefusalText(a.Port, device) +
                           (a.Command == TCliCommand::Scan ? " (scan with --protocol modbus)" : ""));

  // A command that writes goes nowhere without writing allowed: the port is
  // not even opened.
  if (a.WriteHeldBack) {
    TCommandOutcome held;
    held.Suppressed = true;
    return PrintOutcome(a, fmt, row, device, held, std::string(), false, false);
  }

  // What the command needs from files is read, or made, before anything goes
  // on the line: the backup a restore writes, the poll's CSV file.
  std::optional<TCalibration> restore;
  if (a.Command == TCliCommand::Driver && a.Driver.Action == TDriverAction::Restore) {
    std::string message;
    restore = LoadRestoreFile(a, &message);
    if (!restore) return NothingSent(a, device, kExitBackupFile, message);
  }
  std::ofstream csv;
  if (row.Kind == TCliRunKind::Poll && !a.Poll.CsvPath.empty()) {
    csv.open(a.Poll.CsvPath, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!csv)
      return NothingSent(a, device, kExitCannotCreate,
                         "cannot create " + a.Poll.CsvPath + ": " + QvmSystemErrorText(errno));
  }

  TMasters masters(port, a);
  if (row.Kind == TCliRunKind::Scan) return RunScanCommand(a, port, device, masters);
  if (!port.Open()) {
    // The port, the device it stands for, the OS's reason and, when access
    // was refused, how to get it.
    return NothingSent(a, device, kExitPortNotOpen, QvmPortOpenFailureText(a.Port, device, port.LastOsError()));
  }
  TqvmCustomProtocol& line = masters.Line(a);
  masters.Watch(line);
  if (row.Kind == TCliRunKind::Poll) return RunPollCommand(a, fmt, port, masters, csv);

  TCliRunContext context{masters.Dal, masters.Zor, a, fmt, std::move(restore)};
  const TCommandOutcome o = row.Run(context);
  const bool cancelled = masters.Dal.Cancelled() || masters.Zor.Cancelled();
  const bool lost = port.DeviceLost();
  masters.LetOwedRepliesPass();
  port.Close();
  return PrintOutcome(a, fmt, row, device, o, line.LastSent(), cancelled, lost);
}

}  // namespace

int main(int argc, char** argv) {
  PrepareConsole();
  // The user's locale for what the tool takes from it: characters, the
  // decimal separator and the system's messages (the other categories would
  // only be loaded, at every start).
#ifdef LC_MESSAGES
  for (const int category : {LC_CTYPE, LC_NUMERIC, LC_MESSAGES}) std::setlocale(category, "");
#else
  std::setlocale(LC_ALL, "");  // Windows: no message category of its own
#endif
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
  if (CliCommandRow(args).Kind != TCliRunKind::Ports) InstallInterruptHandler(OnInterrupt);
  return Run(args, fmt);
}
