#include "ScanCommand.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "CliExitCodes.h"
#include "CliOutput.h"
#include "QvMComPort.h"
#include "QvmCp1251.h"
#include "QvmPortOpenFailure.h"
#include "qvmModBusProtocol.h"
#include "qvmModbusFrame.h"
#include "qvmZetProtocol.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProgressWidth = 30;

// A reply that was valid in itself: the instrument is there even when it
// answered with an exception or another function.
bool Answered(std::uint32_t code) { return code == qvmErrOk || code == qvmErrBadFunction; }

std::string ExceptionNote(const TqvmModBusProtocol& mb, const std::string& what) {
  if (mb.LastException() == 0) return what + " answered with another function";
  return what + " answered with exception " + QvmExceptionText(mb.LastException());
}

// The Modbus instrument at the master's address, if one answers. The register
// read finds it (an instrument answers function 3 with data or with an
// exception); only one that answered is asked for its identification, so a
// silent address costs one request.
bool FindModbus(TqvmModBusProtocol& mb, TScanFind& find) {
  std::uint8_t data[2 * QvmModbus::kMaxReadCount] = {};
  mb.ReadRegisters(0, 1, data);
  if (!Answered(mb.LastError())) return false;
  const std::string read =
      mb.LastError() == qvmErrOk ? "register 0 read" : "register read " + ExceptionNote(mb, "").substr(1);
  const std::string id = mb.GetDevID();
  if (mb.LastError() == qvmErrOk) {
    find.Text = QvmCp1251::ToUtf8(id);
    if (find.Text.empty()) find.Note = "empty identification";
  } else if (Answered(mb.LastError())) {
    find.Note = ExceptionNote(mb, "identification");
  } else {
    find.Note = "no identification; " + read;
  }
  return true;
}

bool FindMeter(TqvmZetProtocol& zet, TScanFind& find) {
  const std::string id = zet.GetDevID();
  if (zet.LastError() != qvmErrOk) return false;
  find.Text = QvmCp1251::ToUtf8(id);
  if (find.Text.empty()) find.Note = "empty identification";
  return true;
}

// The same instrument answering at another speed: same address and
// protocol, and the same identification where both gave one (an
// identification may go unanswered at one speed and not at another).
bool SameInstrument(const TScanFind& a, const TScanFind& b) {
  return a.Address == b.Address && a.Meter == b.Meter && (a.Text == b.Text || a.Text.empty() || b.Text.empty());
}

std::string FindJson(const TScanFind& f) {
  TJsonObject j;
  j.Int("address", f.Address);
  j.Int("baud", f.Bauds.empty() ? 0 : f.Bauds.front());
  std::string speeds;
  for (const std::uint32_t b : f.Bauds) speeds += (speeds.empty() ? "" : ",") + std::to_string(b);
  j.Raw("speeds", "[" + speeds + "]");
  j.Str("protocol", f.Meter ? "meter" : "modbus");
  j.Str("text", f.Text);
  if (!f.Note.empty()) j.Str("note", f.Note);
  return j.Text();
}

}  // namespace

std::string ScanFindLine(const TScanFind& f) {
  std::string speeds;
  for (std::size_t k = 0; k < f.Bauds.size(); ++k) {
    if (k > 0) speeds += k + 1 == f.Bauds.size() ? " and " : ", ";
    speeds += std::to_string(f.Bauds[k]);
  }
  std::string line = "Address " + std::to_string(f.Address) + ", " + speeds + " baud, " +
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
  std::size_t pairs = 0;  // address and speed pairs that answered
  std::vector<TScanFind> finds;
  bool progressShown = false;
  // One attempt and on to the next address: no pause after it.
  zet.SetPauseAfterSingleAttempt(false);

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

  // Address by address, each at every speed; the speeds are walked back and
  // forth so that the port is opened anew only when the speed changes.
  std::uint8_t stoppedAt = s.First;
  std::uint32_t stoppedBaud = s.Bauds.empty() ? 0 : s.Bauds.front();
  bool opened = false;
  std::uint32_t openBaud = 0;
  for (unsigned addr = s.First; addr <= s.Last && !*run.Interrupted; ++addr) {
    std::vector<TScanFind> here;  // this address's instruments
    const bool forward = (addr - s.First) % 2 == 0;
    for (std::size_t k = 0; k < s.Bauds.size() && !*run.Interrupted; ++k) {
      const std::uint32_t baud = s.Bauds[forward ? k : s.Bauds.size() - 1 - k];
      stoppedAt = static_cast<std::uint8_t>(addr);
      stoppedBaud = baud;
      if (!opened || openBaud != baud) {
        port.Close();
        port.SetBaudRate(baud);
        if (!port.Open()) {
          clearProgress();
          err << "modbus-test-cli: " << QvmPortOpenFailureText(a.Port, run.Device, port.LastOsError()) << "\n";
          return kExitPortNotOpen;
        }
        opened = true;
        openBaud = baud;
      }
      showProgress(static_cast<std::uint8_t>(addr), baud);
      TScanFind find;
      find.Address = static_cast<std::uint8_t>(addr);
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
      ++pairs;
      const auto same = std::find_if(here.begin(), here.end(), [&](const TScanFind& f) { return SameInstrument(f, find); });
      if (same != here.end()) {
        same->Bauds.push_back(baud);
        if (same->Text.empty() && !find.Text.empty()) {
          same->Text = find.Text;
          same->Note = find.Note;
        }
      } else {
        find.Bauds = {baud};
        here.push_back(find);
      }
    }
    // The speeds in the order they were asked for.
    for (TScanFind& f : here) {
      std::vector<std::uint32_t> ordered;
      for (const std::uint32_t b : s.Bauds)
        if (std::find(f.Bauds.begin(), f.Bauds.end(), b) != f.Bauds.end()) ordered.push_back(b);
      f.Bauds = std::move(ordered);
      finds.push_back(f);
      if (!a.Json) {
        clearProgress();
        out << ScanFindLine(f) << std::endl;
      }
    }
  }
  // The replies still owed are waited for before the port goes, so that a
  // run that follows at once does not take them for its own.
  mb.AwaitOwedReplies();
  zet.AwaitOwedReplies();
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
    j.Int("instruments", finds.size());
    j.Int("probes", done);
    j.Num("seconds", seconds);
    j.Bool("complete", !interrupted);
    out << j.Text() << std::endl;
  }
  char took[64];
  std::snprintf(took, sizeof took, "%.1f s", seconds);
  err << "modbus-test-cli: scan: " << finds.size() << (finds.size() == 1 ? " instrument" : " instruments")
      << " found";
  if (pairs != finds.size()) err << " (answering at " << pairs << " address and speed pairs)";
  err << "; " << done << " of " << total << " address and speed pairs tried in " << took;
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
