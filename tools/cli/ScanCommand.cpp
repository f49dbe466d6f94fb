#include "ScanCommand.h"

#include <chrono>
#include <cstdio>

#include "CliOutput.h"
#include "QvMComPort.h"
#include "QvmCp1251.h"
#include "QvmPortOpenFailure.h"
#include "qvmModBusProtocol.h"
#include "qvmModbusFrame.h"
#include "qvmZetProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitNothingFound = 2;
constexpr int kExitPortNotOpen = 6;
constexpr int kExitInterrupted = 130;
constexpr int kProgressWidth = 30;

// A reply that was valid in itself: the instrument is there even when it
// answered with an exception or another function.
bool Answered(std::uint32_t code) { return code == qvmErrOk || code == qvmErrBadFunction; }

std::string ExceptionNote(const TqvmModBusProtocol& mb, const std::string& what) {
  if (mb.LastException() == 0) return what + " answered with another function";
  char hex[4];
  std::snprintf(hex, sizeof hex, "%02X", mb.LastException());
  return what + " answered with exception " + hex + " " + QvmExceptionName(mb.LastException());
}

// The Modbus instrument at the master's address, if one answers.
bool FindModbus(TqvmModBusProtocol& mb, TScanFind& find) {
  const std::string id = mb.GetDevID();
  if (mb.LastError() == qvmErrOk) {
    find.Text = QvmUtils::Cp1251ToUtf8(id);
    if (find.Text.empty()) find.Note = "empty identification";
    return true;
  }
  if (Answered(mb.LastError())) {
    find.Note = ExceptionNote(mb, "identification");
    return true;
  }
  // No identification: an instrument without function 17 may still answer a
  // register read (an exception reply counts).
  std::uint8_t data[2 * QvmModbus::kMaxReadCount] = {};
  mb.ReadRegisters(0, 1, data);
  if (mb.LastError() == qvmErrOk) {
    find.Note = "no identification; register 0 read";
    return true;
  }
  if (Answered(mb.LastError())) {
    find.Note = "no identification; register read " + ExceptionNote(mb, "").substr(1);
    return true;
  }
  return false;
}

bool FindMeter(TqvmZetProtocol& zet, TScanFind& find) {
  const std::string id = zet.GetDevID();
  if (zet.LastError() != qvmErrOk) return false;
  find.Text = QvmUtils::Cp1251ToUtf8(id);
  if (find.Text.empty()) find.Note = "empty identification";
  return true;
}

std::string FindJson(const TScanFind& f) {
  TJsonObject j;
  j.Int("address", f.Address);
  j.Int("baud", f.Baud);
  j.Str("protocol", f.Meter ? "meter" : "modbus");
  j.Str("text", f.Text);
  if (!f.Note.empty()) j.Str("note", f.Note);
  return j.Text();
}

}  // namespace

std::string ScanFindLine(const TScanFind& f) {
  std::string line = "Address " + std::to_string(f.Address) + ", " + std::to_string(f.Baud) + " baud, " +
                     (f.Meter ? "meter protocol" : "Modbus") + ":";
  if (!f.Text.empty()) line += " \"" + Printable(f.Text) + "\"";
  if (!f.Note.empty()) line += " (" + f.Note + ")";
  return line;
}

int RunScan(TqvmComPort& port, TqvmModBusProtocol& mb, TqvmZetProtocol& zet, const TScanRun& run,
            std::ostream& out, std::ostream& err) {
  const TCliArgs& a = *run.Args;
  const TScanSettings& s = a.Scan;
  const Clock::time_point started = Clock::now();
  const std::size_t addresses = std::size_t{s.Last} - s.First + 1;
  const std::size_t total = addresses * s.Bauds.size();
  std::size_t done = 0;
  std::vector<TScanFind> finds;
  bool progressShown = false;

  auto clearProgress = [&] {
    if (progressShown) err << "\r\033[K" << std::flush;
    progressShown = false;
  };
  auto showProgress = [&](std::uint8_t addr, std::uint32_t baud) {
    if (!run.Progress) return;
    const int filled = static_cast<int>(kProgressWidth * done / total);
    char buf[160];
    std::snprintf(buf, sizeof buf, "\r[%s%s] %3zu%%  address %3u at %6u baud  found %zu\033[K",
                  std::string(static_cast<std::size_t>(filled), '#').c_str(),
                  std::string(static_cast<std::size_t>(kProgressWidth - filled), '.').c_str(), 100 * done / total,
                  static_cast<unsigned>(addr), static_cast<unsigned>(baud), finds.size());
    err << buf << std::flush;
    progressShown = true;
  };

  std::uint8_t stoppedAt = s.First;
  std::uint32_t stoppedBaud = s.Bauds.empty() ? 0 : s.Bauds.front();
  for (const std::uint32_t baud : s.Bauds) {
    if (*run.Interrupted) break;
    port.Close();
    port.SetBaudRate(baud);
    if (!port.Open()) {
      clearProgress();
      err << "modbus-test-cli: " << QvmPortOpenFailureText(a.Port, run.Device, port.LastOsError()) << "\n";
      return kExitPortNotOpen;
    }
    for (unsigned addr = s.First; addr <= s.Last; ++addr) {
      if (*run.Interrupted) break;
      stoppedAt = static_cast<std::uint8_t>(addr);
      stoppedBaud = baud;
      showProgress(static_cast<std::uint8_t>(addr), baud);
      TScanFind find;
      find.Address = static_cast<std::uint8_t>(addr);
      find.Baud = baud;
      bool found = false;
      if (s.Modbus) {
        mb.SetNetAddr(find.Address);
        found = FindModbus(mb, find);
      }
      if (!found && s.Meter && !*run.Interrupted) {
        zet.SetNetAddr(find.Address);
        find.Meter = true;
        found = FindMeter(zet, find);
      }
      if (*run.Interrupted) break;  // a request cut short proves nothing
      ++done;
      if (!found) continue;
      finds.push_back(find);
      if (!a.Json) {
        clearProgress();
        out << ScanFindLine(find) << std::endl;
      }
    }
  }
  port.Close();
  clearProgress();

  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const bool interrupted = *run.Interrupted;
  if (a.Json) {
    TJsonObject j;
    j.Str("command", "scan");
    j.Str("port", a.Port);
    j.Str("device", run.Device);
    std::string list;
    for (const TScanFind& f : finds) list += (list.empty() ? "" : ",") + FindJson(f);
    j.Raw("found", "[" + list + "]");
    j.Int("probes", done);
    j.Num("seconds", seconds);
    j.Bool("complete", !interrupted);
    out << j.Text() << std::endl;
  }
  char took[64];
  std::snprintf(took, sizeof took, "%.1f s", seconds);
  err << "modbus-test-cli: scan: " << finds.size() << (finds.size() == 1 ? " instrument" : " instruments")
      << " found; " << done << " of " << total << " address and speed pairs tried in " << took;
  if (interrupted)
    err << "; interrupted at address " << static_cast<unsigned>(stoppedAt) << ", " << stoppedBaud << " baud";
  err << "\n";
  if (interrupted) return kExitInterrupted;
  if (finds.empty()) {
    err << "modbus-test-cli: scan: no instrument answered\n";
    return kExitNothingFound;
  }
  return 0;
}
