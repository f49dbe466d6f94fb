// modbus-test-cli: the window's Modbus test and dosing commands from a shell.
// Opens the port, runs one command through the same runners as the window,
// prints the data-log lines and the request (or one JSON object), closes the
// port and exits with the command's error code.
#include <atomic>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "CliArgs.h"
#include "CliOutput.h"
#include "CliPlatform.h"
#include "ComPortFactory.h"
#include "MeterCommands.h"
#include "ModbusTestCommands.h"
#include "QvMComPort.h"
#include "QvmText.h"
#include "qvmModBusProtocol.h"
#include "qvmZetProtocol.h"

namespace {

constexpr const char* kProgram = "modbus-test-cli";
constexpr int kExitUsage = 64;
constexpr int kExitPortNotOpen = 6;
constexpr int kExitInterrupted = 130;

// Ctrl-C and termination end the exchange under way at its next poll, so the
// port is closed properly.
std::atomic<TqvmCustomProtocol*> gActiveMaster{nullptr};
std::atomic<bool> gInterrupted{false};

void OnInterrupt() {
  gInterrupted = true;
  if (TqvmCustomProtocol* master = gActiveMaster.load()) master->Cancel(true);
}

// Text of each error code, for stderr.
std::string ErrorText(const TCliArgs& a, std::uint32_t code, std::uint8_t exception) {
  if (a.Command == TCliCommand::Meter) return QvmErrorText(code, TqvmProtocolKind::Meter);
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
    case TCliCommand::Meter: break;  // on the meter protocol component: RunMeterCommand
  }
  return {};
}

std::string OutcomeJson(const TCliArgs& a, const std::string& device, const TCommandOutcome& o,
                        const std::string& request, const TNumberFormat& fmt,
                        const std::vector<std::pair<std::string, std::string>>& extra) {
  TJsonObject j;
  j.Str("command", a.CommandText);
  j.Str("port", a.Port);
  j.Str("device", device);
  j.Int("address", a.Addr);
  j.Bool("ok", o.Ok);
  j.Int("error", o.ErrorCode);
  if (o.ExceptionCode != 0) j.Int("exception", o.ExceptionCode);
  if (!o.Ok) j.Str("message", ErrorText(a, o.ErrorCode, o.ExceptionCode));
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

int Run(const TCliArgs& a, const TNumberFormat& fmt) {
  // A device path stands for itself; COMn goes through the port map.
  TqvmComPort port(CreateSystemComPortBackend(a.DevicePath));
  port.SetComPort(a.DevicePath.empty() ? a.ComNumber : 1);
  port.SetBaudRate(a.Baud);
  const std::string device = port.DeviceName();
  if (!port.Open()) {
    // The port, the device it stands for and the OS's reason; the reason
    // usually names the device itself.
    const std::string reason = port.LastOsError();
    std::string message = "cannot open ";
    if (!device.empty() && reason.rfind(device, 0) == 0) {
      if (device != a.Port) message += a.Port + ": ";
      message += reason;
    } else {
      message += a.Port;
      if (device != a.Port) message += " (" + device + ")";
      message += ": " + reason;
    }
    std::cerr << kProgram << ": " << message << "\n";
    if (a.Json) {
      TJsonObject j;
      j.Str("command", a.CommandText);
      j.Str("port", a.Port);
      j.Str("device", device);
      j.Int("address", a.Addr);
      j.Bool("ok", false);
      j.Int("error", kExitPortNotOpen);
      j.Str("message", message);
      // Nothing went out; the keys every run's object has are still there.
      j.Str("request", "");
      j.Bool("sent", false);
      j.Raw("lines", "[]");
      std::cout << j.Text() << std::endl;
    }
    return kExitPortNotOpen;
  }

  const bool meter = a.Command == TCliCommand::Meter;
  TqvmModBusProtocol mb;
  TqvmZetProtocol zet;
  TqvmCustomProtocol& master = meter ? static_cast<TqvmCustomProtocol&>(zet) : mb;
  master.SetComPort(&port);
  master.SetPacketTimeout(a.PacketTimeout);
  master.SetByteTimeout(a.ByteTimeout);
  master.SetRepeatCount(a.Repeat);
  master.SetEWrite(a.Write);
  if (a.Trace) {
    master.SetFrameObserver([](bool sent, std::span<const std::uint8_t> bytes) {
      std::cerr << TraceTime() << (sent ? " > " : " < ") << QvmText::HexText(bytes) << std::endl;
    });
  }
  gActiveMaster = &master;
  if (gInterrupted) master.Cancel(true);
  TCommandOutcome o;
  std::vector<std::pair<std::string, std::string>> extraJson;
  if (meter) {
    TMeterOutcome m = RunMeterCommand(zet, a.Addr, a.Meter);
    o = std::move(m.Log);
    extraJson = std::move(m.Json);
  } else {
    o = RunCliCommand(mb, a, fmt);
  }
  gActiveMaster = nullptr;
  const bool lost = port.DeviceLost();
  port.Close();

  const std::string request = master.LastSent();
  if (a.Json) {
    std::cout << OutcomeJson(a, device, o, request, fmt, extraJson) << std::endl;
  } else {
    for (const std::string& line : o.Lines) std::cout << Printable(line) << "\n";
    if (o.Query && !o.Query->empty())
      std::cout << *o.Query << "\n";
    else if (!o.Suppressed && !request.empty())
      std::cout << request << "\n";
    std::cout.flush();
  }
  if (o.Suppressed) {
    std::cerr << kProgram << ": nothing was sent: "
              << (meter ? "meter writes are" : "function 16 is") << " sent only with --write\n";
  }
  if (gInterrupted) {
    std::cerr << kProgram << ": interrupted\n";
    return kExitInterrupted;
  }
  if (!o.Ok) {
    std::cerr << kProgram << ": " << a.CommandText << " failed: " << ErrorText(a, o.ErrorCode, o.ExceptionCode);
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
    std::cout << kProgram << " 1.0\n";
    return 0;
  }
  InstallInterruptHandler(OnInterrupt);
  return Run(args, fmt);
}
