// modbus-test-cli: the window's Modbus test and dosing commands from a shell.
// Opens the port, runs one command through the same runners as the window,
// prints the data-log lines and the request (or one JSON object), closes the
// port and exits with the command's error code.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "CliArgs.h"
#include "ModbusTestCommands.h"
#include "PosixComPortBackend.h"
#include "QvMComPort.h"
#include "qvmModBusProtocol.h"

namespace {

constexpr const char* kProgram = "modbus-test-cli";
constexpr int kExitUsage = 64;
constexpr int kExitPortNotOpen = 6;
constexpr int kExitInterrupted = 130;

// A device given by its path rather than by a COM number.
class TDevicePathBackend : public TPosixComPortBackend {
 public:
  explicit TDevicePathBackend(std::string path) : FPath(std::move(path)) {}
  std::string DeviceName(std::uint8_t) const override { return FPath; }
  TComHandle Open(std::uint8_t, std::uint32_t baudRate) override { return OpenDevice(FPath, baudRate); }

 private:
  std::string FPath;
};

// Ctrl-C and termination end the exchange under way at its next poll, so the
// port is closed properly.
std::atomic<TqvmModBusProtocol*> gActiveMaster{nullptr};
volatile sig_atomic_t gInterrupted = 0;

void OnSignal(int) {
  gInterrupted = 1;
  if (TqvmModBusProtocol* mb = gActiveMaster.load()) mb->Cancel(true);
}

void InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Text of each error code, for stderr.
std::string ErrorText(std::uint32_t code, std::uint8_t exception) {
  return QvmErrorText(code, TqvmProtocolKind::Modbus, exception);
}

// Control characters from the line (an identification text may carry them)
// are shown as \xHH so they cannot act on the terminal.
std::string Printable(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// Shortest text that reads back as the same double; null when not finite.
std::string JsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

class TJsonObject {
 public:
  void Raw(const char* key, const std::string& value) {
    FText += (FText.empty() ? "{" : ",") + JsonString(key) + ":" + value;
  }
  void Str(const char* key, const std::string& value) { Raw(key, JsonString(value)); }
  void Num(const char* key, double value) { Raw(key, JsonNumber(value)); }
  void Int(const char* key, std::uint64_t value) { Raw(key, std::to_string(value)); }
  void Bool(const char* key, bool value) { Raw(key, value ? "true" : "false"); }
  std::string Text() const { return (FText.empty() ? "{" : FText) + "}"; }

 private:
  std::string FText;
};

std::string TraceTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

TCommandOutcome RunCliCommand(TqvmModBusProtocol& mb, const TCliArgs& a, const TNumberFormat& fmt) {
  switch (a.Command) {
    case TCliCommand::Identify: return RunIdentify(mb, a.Addr);
    case TCliCommand::Read: return RunReadRegisters(mb, a.Addr, a.Start, a.Count, a.ShowLong, a.ShowFloat, fmt);
    case TCliCommand::Integrator: return RunReadIntegrator(mb, a.Addr, a.Row, fmt);
    case TCliCommand::Archive: return RunReadArchive(mb, a.Addr, a.Block);
    case TCliCommand::WriteRegister: return RunWriteRegister(mb, a.Addr, a.Start, a.Value);
    case TCliCommand::WriteRegisters: return RunWriteRegisters(mb, a.Addr, a.Start, a.Data);
    case TCliCommand::DoseGet: return RunReadDose(mb, a.Addr, fmt);
    case TCliCommand::DoseSet: return RunWriteDose(mb, a.Addr, a.Litres);
    case TCliCommand::DoseStart: return RunDoseCommand(mb, a.Addr, 1);
    case TCliCommand::DosePause: return RunDoseCommand(mb, a.Addr, 2);
    case TCliCommand::DoseStop: return RunDoseCommand(mb, a.Addr, 0);
    case TCliCommand::DoseReset: return RunDoseReset(mb, a.Addr);
    case TCliCommand::DoseState: return RunReadDoseState(mb, a.Addr);
  }
  return {};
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
  if (o.ExceptionCode != 0) j.Int("exception", o.ExceptionCode);
  if (!o.Ok) j.Str("message", ErrorText(o.ErrorCode, o.ExceptionCode));
  j.Str("request", request);
  if (o.Query) j.Str("query", *o.Query);
  j.Bool("sent", !o.Suppressed && o.ErrorCode != kCommandRefused);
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
  return j.Text();
}

int Run(const TCliArgs& a, const TNumberFormat& fmt) {
  std::unique_ptr<TComPortBackend> backend;
  if (!a.DevicePath.empty())
    backend = std::make_unique<TDevicePathBackend>(a.DevicePath);
  else
    backend = CreateSystemComPortBackend();
  TqvmComPort port(std::move(backend));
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

  TqvmModBusProtocol mb;
  mb.SetComPort(&port);
  mb.SetPacketTimeout(a.PacketTimeout);
  mb.SetByteTimeout(a.ByteTimeout);
  mb.SetRepeatCount(a.Repeat);
  mb.SetEWrite(a.Write);
  if (a.Trace) {
    mb.SetFrameObserver([](bool sent, std::span<const std::uint8_t> bytes) {
      std::cerr << TraceTime() << (sent ? " > " : " < ") << HexBytes(bytes.data(), bytes.size()) << std::endl;
    });
  }
  gActiveMaster = &mb;
  if (gInterrupted) mb.Cancel(true);
  const TCommandOutcome o = RunCliCommand(mb, a, fmt);
  gActiveMaster = nullptr;
  const bool lost = port.DeviceLost();
  port.Close();

  const std::string request = mb.LastSent();
  if (a.Json) {
    std::cout << OutcomeJson(a, device, o, request, fmt) << std::endl;
  } else {
    for (const std::string& line : o.Lines) std::cout << Printable(line) << "\n";
    if (o.Query && !o.Query->empty())
      std::cout << *o.Query << "\n";
    else if (!o.Suppressed && !request.empty())
      std::cout << request << "\n";
    std::cout.flush();
  }
  if (o.Suppressed)
    std::cerr << kProgram << ": nothing was sent: function 16 is sent only with --write\n";
  if (gInterrupted) {
    std::cerr << kProgram << ": interrupted\n";
    return kExitInterrupted;
  }
  if (!o.Ok) {
    std::cerr << kProgram << ": " << a.CommandText << " failed: " << ErrorText(o.ErrorCode, o.ExceptionCode);
    if (lost) std::cerr << " (the device " << device << " is gone)";
    std::cerr << "\n";
    return static_cast<int>(o.ErrorCode);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
    std::cout << kCliHelp;
    return 0;
  }
  if (args.Version) {
    std::cout << kProgram << " 1.0\n";
    return 0;
  }
  InstallSignalHandlers();
  return Run(args, fmt);
}
