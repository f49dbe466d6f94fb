/*
 * Saves and restores each instrument's memory as line-based text. Text walks the addresses and,
 * for each one, WriteDevice dumps a Modbus instrument's identification text, mapped registers and
 * archive overrides, while WriteMeter dumps a meter's identification text, its cfg memory, its
 * clock memory past the time registers, and its clock offset. Save writes that text to a temporary
 * file and renames it over the target. Load reads the whole file, parses every line into
 * TStateDevice records, and touches the instruments only after the last line has parsed, so one
 * bad line leaves everything as it was.
 */
#include "SimStateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "QvmText.h"
#include "SimInstruments.h"
#include "SimWords.h"

namespace {

// One address's parsed entries, held until the whole file has passed; parts that no line gave stay
// empty and are left alone when applied.
struct TStateDevice {
  std::uint8_t Addr = 0;
  std::string Profile;
  bool Meter = false;
  // Optional, so that no "text" line is told apart from an empty text.
  std::optional<std::vector<std::uint8_t>> Text;
  // Runs as (start, words) in file order; applied in that order, so a later run over the same
  // registers wins.
  std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> Regs;
  // Keyed by block number, so a repeated "archive" line for one block replaces the earlier one.
  std::map<std::uint16_t, TSimDevice::TArchiveBlock> Archive;
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> Cfg, Clock;
  std::optional<std::int64_t> RtcAhead;
};

constexpr const char* kHeader = "# modbus-test-sim state 1";
// Load checks only this prefix, so a first line with another number after "state" still passes.
constexpr const char* kHeaderStart = "# modbus-test-sim state";
constexpr std::size_t kRegsPerLine = 16;
constexpr std::size_t kBytesPerLine = 32;
// How far a stored clock may run from the computer's (a century).
constexpr std::int64_t kMaxRtcAhead = 3200000000;
// 8 << 20 = 8388608 bytes; Load stops reading once the text grows past this.
constexpr std::size_t kMaxFileSize = 8u << 20;

// The words from index First on, joined: hex bytes may be written with or
// without blanks.
std::string Joined(const std::vector<std::string>& w, std::size_t first) {
  // Example: the words "text", "1", "54", "44 41" with first = 2 give "544441".
  std::string s;
  for (std::size_t i = first; i < w.size(); ++i) s += w[i];
  return s;
}

void WriteDevice(std::ostream& s, std::uint8_t addr, const TSimDevice& d) {
  const int a = addr;
  s << "device " << a << " " << d.Profile().Name << "\n";
  s << "text " << a << " " << QvmText::HexWords(d.IdText()) << "\n";
  for (const auto& r : TSimDevice::MappedRanges()) {
    std::vector<std::uint16_t> run;
    std::uint32_t runStart = r.First;
    // Emits the run collected so far as one "regs" line starting at runStart, then empties it;
    // does nothing on an empty run.
    auto flush = [&] {
      if (run.empty()) return;
      s << "regs " << a << " " << runStart;
      for (std::uint16_t v : run) s << ' ' << QvmText::Hex16(v);
      s << "\n";
      run.clear();
    };
    for (std::uint32_t reg = r.First; reg < r.End; ++reg) {
      // A run-time register ends the current run and is left out, so no "regs" line holds one;
      // Load rejects any line that does.
      if (TSimDosing::IsRunTime(static_cast<std::uint16_t>(reg))) {
        flush();
        continue;
      }
      // Example: a range with First 2200 and End 2240 and no run-time registers gives lines at
      // 2200 and 2216 with 16 words each, and a line at 2232 with 8 words.
      if (run.empty()) runStart = reg;
      run.push_back(d.ReadWord(static_cast<std::uint16_t>(reg)));
      if (run.size() == kRegsPerLine) flush();
    }
    flush();
  }
  for (const auto& blk : d.ArchiveOverrides())
    s << "archive " << a << " " << blk.first << " " << QvmText::HexWords(blk.second) << "\n";
}

void WriteMeter(std::ostream& s, std::uint8_t addr, const TSimMeter& m) {
  const int a = addr;
  s << "device " << a << " " << m.ProfileName() << "\n";
  s << "text " << a << " " << QvmText::HexWords(m.IdText()) << "\n";
  auto dump = [&](TSimMeterArea area, std::size_t from) {
    for (std::size_t at = from; at < TSimMeter::AreaSize(area); at += kBytesPerLine) {
      // The last chunk is shorter: for an area of 100 bytes dumped from 0, the lines start at 0,
      // 32 and 64 with 32 bytes each, and at 96 with 4 bytes.
      const std::size_t n = std::min(kBytesPerLine, TSimMeter::AreaSize(area) - at);
      s << SimMeterAreaName(area) << " " << a << " " << at << " "
        << QvmText::HexWords(*m.Read(area, static_cast<std::uint32_t>(at), n)) << "\n";
    }
  };
  dump(TSimMeterArea::Cfg, 0);
  // Bytes 0..kTimeRegisters-1 hold the running time; they are stored as the "rtc" offset instead
  // of as bytes.
  dump(TSimMeterArea::Clock, TSimRtc::kTimeRegisters);
  s << "rtc " << a << " " << m.Rtc().AheadOfLocal() << "\n";
}

}  // namespace

namespace SimStateFile {

std::string Text(TSimInstruments& instruments) {
  std::ostringstream s;
  s << kHeader << "\n";
  for (std::uint8_t a : instruments.Addresses()) {
    if (auto d = instruments.Modbus(a)) WriteDevice(s, a, *d);
    if (auto m = instruments.Meter(a)) WriteMeter(s, a, *m);
  }
  return s.str();
}

bool Save(TSimInstruments& instruments, const std::string& path, std::string* error) {
  const std::string text = Text(instruments);
  const std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream before the rename.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) {
      if (error != nullptr) *error = "cannot write " + tmp + ": " + std::strerror(errno);
      return false;
    }
    f << text;
    // Flushing before the state check makes a failed write show up here instead of after the
    // rename.
    f.flush();
    if (!f) {
      if (error != nullptr) *error = "cannot write " + tmp + ": " + std::strerror(errno);
      return false;
    }
  }
  // The rename replaces PATH in one step, so a save that fails before this point leaves the old
  // file whole; on failure the temporary file is removed.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    if (error != nullptr) *error = "cannot replace " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool Load(TSimInstruments& instruments, const std::string& path, std::string* error, bool addMissing) {
  auto bad = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  // Opened without waiting (a FIFO would block the open until a writer came)
  // and read only when it is a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return bad("cannot read state file " + path + ": " + std::strerror(errno));
  struct stat st {};
  // A FIFO, a device or a directory is refused here, before any read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return bad("state file " + path + " is not a regular file");
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried, not taken as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return bad("cannot read state file " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The size is checked after each append, so at most one buffer more than kMaxFileSize is ever
    // held.
    if (text.size() > kMaxFileSize) {
      ::close(fd);
      return bad(path + ": file too large for a state file");
    }
  }
  ::close(fd);
  std::istringstream f(text);
  std::vector<TStateDevice> devs;
  std::map<std::uint8_t, std::size_t> index;
  std::string line;
  int lineNo = 0;
  while (std::getline(f, line)) {
    ++lineNo;
    const std::string where = path + ":" + std::to_string(lineNo) + ": ";
    // The header is tested before the trailing '\r' is stripped; rfind with position 0 is a prefix
    // test.
    if (lineNo == 1) {
      if (line.rfind(kHeaderStart, 0) != 0)
        return bad(where + "not a modbus-test-sim state file (first line must be \"" + kHeader + "\")");
      continue;
    }
    // Strips the '\r' of CRLF line ends, so the last word does not carry it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto w = SimWords(line);
    // w[0] is non-empty, because SimWords never returns an empty word; lines whose first word
    // starts with '#' are comments.
    if (w.empty() || w[0][0] == '#') continue;
    // Every entry has ADDR as its second word, so ADDR is checked once before the entry is
    // dispatched.
    const auto addr = w.size() >= 2 ? QvmText::ParseUnsigned(w[1], 0, kSimMaxAddress) : std::nullopt;
    if (!addr)
      return bad(where + "expected \"" + w[0] + " ADDR ...\" with ADDR 0.." + std::to_string(kSimMaxAddress));
    const auto a = static_cast<std::uint8_t>(*addr);
    if (w[0] == "device") {
      if (w.size() != 3 || (SimFindProfile(w[2]) == nullptr && SimFindMeterProfile(w[2]) == nullptr))
        return bad(where + "expected \"device ADDR PROFILE\" with a known profile");
      // A second "device" line for one address is an error, not a replacement.
      if (index.count(a) != 0) return bad(where + "address " + w[1] + " appears twice");
      index[a] = devs.size();
      TStateDevice d;
      d.Addr = a;
      d.Profile = w[2];
      d.Meter = SimFindMeterProfile(w[2]) != nullptr;
      devs.push_back(std::move(d));
      continue;
    }
    // Any other entry needs an earlier "device" line for its address.
    if (index.count(a) == 0) return bad(where + "address " + w[1] + " used before its \"device\" line");
    TStateDevice& d = devs[index[a]];
    // "text" fits both kinds; the other entries fit only the kind marked when the "device" line
    // was read.
    const bool meterEntry = w[0] == "cfg" || w[0] == "clock" || w[0] == "rtc";
    const bool modbusEntry = w[0] == "regs" || w[0] == "archive";
    if ((meterEntry && !d.Meter) || (modbusEntry && d.Meter))
      return bad(where + "\"" + w[0] + "\" does not fit the " + d.Profile + " at address " + w[1]);
    if (w[0] == "text") {
      const auto bytes = QvmText::ParseHexBytes(Joined(w, 2));
      if (!bytes || bytes->size() > 250) return bad(where + "text must be hexadecimal bytes (at most 250)");
      d.Text = *bytes;
    } else if (w[0] == "regs") {
      const auto start = w.size() >= 4 ? QvmText::ParseUnsigned(w[2], 0, 65535) : std::nullopt;
      if (!start) return bad(where + "expected \"regs ADDR START WORD...\"");
      std::vector<std::uint16_t> words;
      for (std::size_t i = 3; i < w.size(); ++i) {
        // Each word must be exactly 4 hex digits; for example, "007B" gives the bytes 00 and 7B,
        // which make 0x007B = 123.
        const auto b = w[i].size() == 4 ? QvmText::ParseHexBytes(w[i]) : std::nullopt;
        if (!b) return bad(where + "register value \"" + w[i] + "\" is not 4 hexadecimal digits");
        words.push_back(static_cast<std::uint16_t>((*b)[0] << 8 | (*b)[1]));
      }
      // The whole run must exist, not just its first register.
      if (!TSimDevice::IsMapped(static_cast<std::uint16_t>(*start), static_cast<std::uint32_t>(words.size())))
        return bad(where + "registers " + w[2] + ".." + std::to_string(*start + words.size() - 1) +
                   " do not exist in the instrument");
      for (std::size_t i = 0; i < words.size(); ++i)
        if (TSimDosing::IsRunTime(static_cast<std::uint16_t>(*start + i)))
          return bad(where + "register " + std::to_string(*start + i) + " is run-time state and cannot be stored");
      d.Regs.emplace_back(static_cast<std::uint16_t>(*start), std::move(words));
    } else if (w[0] == "archive") {
      const auto block = w.size() >= 4 ? QvmText::ParseUnsigned(w[2], 0, TSimDevice::kArchiveBlocks - 1) : std::nullopt;
      if (!block) return bad(where + "expected \"archive ADDR BLOCK HEX\"");
      const auto bytes = QvmText::ParseHexBytes(Joined(w, 3));
      TSimDevice::TArchiveBlock blk{};
      if (!bytes || bytes->size() != blk.size()) return bad(where + "an archive block is 128 hexadecimal bytes");
      std::copy(bytes->begin(), bytes->end(), blk.begin());
      d.Archive[static_cast<std::uint16_t>(*block)] = blk;
    } else if (w[0] == "cfg" || w[0] == "clock") {
      const TSimMeterArea area = w[0] == "cfg" ? TSimMeterArea::Cfg : TSimMeterArea::Clock;
      const std::size_t first = area == TSimMeterArea::Clock ? TSimRtc::kTimeRegisters : 0;
      const std::size_t size = TSimMeter::AreaSize(area);
      const auto start = w.size() >= 4 ? QvmText::ParseUnsigned(w[2], 0, size - 1) : std::nullopt;
      if (!start) return bad(where + "expected \"" + w[0] + " ADDR START HEX\" with START 0.." + std::to_string(size - 1));
      const auto bytes = QvmText::ParseHexBytes(Joined(w, 3));
      // The bytes must fit behind START: in an area of 256 bytes, START 250 allows at most 6
      // bytes.
      if (!bytes || bytes->empty() || bytes->size() > size - *start)
        return bad(where + w[0] + " bytes must be hexadecimal and lie within the " + std::to_string(size) + " bytes");
      // Only the clock area has first > 0; for cfg this test never fails.
      if (*start < first)
        return bad(where + "clock bytes 0.." + std::to_string(first - 1) + " are the running time, kept by \"rtc\"");
      (area == TSimMeterArea::Cfg ? d.Cfg : d.Clock).emplace_back(static_cast<std::uint16_t>(*start), *bytes);
    } else if (w[0] == "rtc") {
      // The offset must lie within kMaxRtcAhead seconds either way.
      const auto ahead = w.size() == 3 ? QvmText::ParseSigned(w[2], -kMaxRtcAhead, kMaxRtcAhead) : std::nullopt;
      if (!ahead) return bad(where + "expected \"rtc ADDR SECONDS\" (how far the clock runs ahead of the computer's)");
      d.RtcAhead = *ahead;
    } else {
      return bad(where + "unknown entry \"" + w[0] + "\"");
    }
  }
  // A file with only the header line passes and restores nothing.
  if (lineNo == 0) return bad(path + ": empty file, not a state file");

  std::string notes;
  for (const TStateDevice& sd : devs) {
    const std::string present = instruments.Profile(sd.Addr);
    // When AddMissing is false or AddDevice fails, the stored device is skipped without a note.
    if (present.empty()) {
      if (!addMissing || !instruments.AddDevice(sd.Addr, sd.Profile)) continue;
    } else if (sd.Profile != present) {
      notes += "address " + std::to_string(sd.Addr) + " was stored as " + sd.Profile + ", now " + present +
               ": its stored memory is not used; ";
      continue;
    }
    // The identification text is set on either kind of instrument.
    if (auto d = instruments.Instrument(sd.Addr); d && sd.Text) d->SetIdTextRaw(*sd.Text);
    if (auto d = instruments.Modbus(sd.Addr)) {
      for (const auto& r : sd.Regs) d->WriteWords(r.first, r.second);
      for (const auto& blk : sd.Archive) d->SetArchiveBlock(blk.first, blk.second);
    }
    if (auto m = instruments.Meter(sd.Addr)) {
      for (const auto& r : sd.Cfg) m->Write(TSimMeterArea::Cfg, r.first, r.second);
      for (const auto& r : sd.Clock) m->Write(TSimMeterArea::Clock, r.first, r.second);
      // The clock offset is set after the clock bytes are written.
      if (sd.RtcAhead) m->Rtc().SetAheadOfLocal(*sd.RtcAhead);
    }
  }
  // On success *error is overwritten with the notes, which are empty when there are none.
  if (error != nullptr) *error = notes;
  return true;
}

}  // namespace SimStateFile
