/*
 * Runs the simulator's text control commands against one TSimLine. Run splits a line into words,
 * finds the handler in kCommands by the first word, and returns the handler's reply in TCall::Out,
 * which starts with "ok" on success. Handlers check their arguments through the shared helpers
 * Address, Register, Targets and MeterArea, and fail through TCall::Fail with a message. Modbus
 * commands reach an instrument through FLine.Modbus and meter commands through FLine.Meter. Quit
 * only sets FQuit.
 */
#include "SimControl.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "QvmText.h"
#include "qvmZetFrame.h"
#include "SimLine.h"
#include "SimStateFile.h"
#include "SimWords.h"

namespace {

// Longest step "advance" takes at once; longer ones go in steps of this.
constexpr std::uint64_t kDayMs = 86400000ull;

}  // namespace

// Names are matched exactly. Several names may share one handler ("quit" and "exit", "setl" and
// "setf"), and Set32 tells its two apart by the first word.
const TSimControl::TCommand TSimControl::kCommands[] = {
    {"help", &TSimControl::Help},     {"quit", &TSimControl::Quit},      {"exit", &TSimControl::Quit},
    {"status", &TSimControl::Status}, {"fault", &TSimControl::Fault},    {"clear", &TSimControl::Clear},
    {"set", &TSimControl::Set},       {"setl", &TSimControl::Set32},    {"setf", &TSimControl::Set32},
    {"get", &TSimControl::Get},       {"text", &TSimControl::Text},      {"dose", &TSimControl::Dose},
    {"save", &TSimControl::Save},     {"freeze", &TSimControl::Freeze},  {"run", &TSimControl::RunLive},
    {"advance", &TSimControl::Advance}, {"peek", &TSimControl::Peek},    {"poke", &TSimControl::Poke},
    {"unlock", &TSimControl::Unlock}, {"lock", &TSimControl::Lock},      {"archive", &TSimControl::Archive},
};

// Kept apart from kCommands, so a new command needs its own line here as well.
const char* TSimControl::HelpText() {
  return "commands:\n"
         "  status                              instruments, line and faults\n"
         "  fault ADDR|all FAULT [N]            FAULT: silent | badcrc | stray[=BYTES] | gap=MS[@POS]\n"
         "                                      | truncate[=BYTES] | exception[=CODE] (Modbus)\n"
         "                                      | badcompl (meters) | slow=MS;\n"
         "                                      N: for the next N replies (default: until cleared)\n"
         "  clear ADDR|all [KIND]               clear one fault kind or all faults\n"
         "  text ADDR TEXT...                   identification text (UTF-8, stored as cp1251)\n"
         "Modbus instruments:\n"
         "  set ADDR REG WORD...                write registers (decimal or 0x hex words)\n"
         "  setl ADDR REG U32 | setf ADDR REG FLOAT   a 32-bit value (high half first)\n"
         "  get ADDR REG [COUNT]                read registers (hex words)\n"
         "  dose ADDR error [CODE] | dose ADDR rate TENTHS_PER_S | dose ADDR state\n"
         "  archive ADDR BLOCK [HEX...]         an archive block (function 65): shown, or set\n"
         "                                      to 128 hex bytes\n"
         "Meters (AREA: cfg | clock | ram | flash):\n"
         "  peek ADDR AREA START [COUNT]        read memory (hex bytes)\n"
         "  poke ADDR AREA START HEX...         write cfg or clock memory, locked or not\n"
         "  unlock ADDR [SECONDS] | lock ADDR   open the cfg memory for writes (default 60 s,\n"
         "                                      counted afresh by every write) or close it\n"
         "All:\n"
         "  freeze | run | advance MS           stop / restart / step the live values\n"
         "  save [FILE]                         write the instruments' memory to FILE now\n"
         "                                      (default: the --state file)\n"
         "  quit                                stop the simulator";
}

TSimControl::TSimControl(TSimLine& line) : FLine(line) {}

// The reply is stored in *reply even when the command fails, and reply may be null. The return
// value is the handler's result.
bool TSimControl::Run(const std::string& line, std::string* reply) {
  TCall c;
  c.Words = SimWords(line);
  c.Line = line;
  bool ok = true;
  // Blank lines and lines whose first word starts with '#' count as successful and reply "ok".
  if (c.Words.empty() || c.Words[0][0] == '#') {
    c.Out = "ok";
  } else {
    const TCommand* found = nullptr;
    // The loop does not stop at a match, so if a name were listed twice the last entry would win.
    for (const TCommand& k : kCommands)
      if (c.Words[0] == k.Name) found = &k;
    ok = found != nullptr ? (this->*found->Run)(c) : c.Fail("unknown command \"" + c.Words[0] + "\" (try help)");
  }
  if (reply != nullptr) *reply = c.Out;
  return ok;
}

// The range is checked before presence. An address above kSimMaxAddress fails as a bad address; an
// address in range with nothing there fails as "no instrument". On the second failure addr has
// already been written.
bool TSimControl::Address(TCall& c, const std::string& text, std::uint8_t& addr) const {
  const auto v = QvmText::ParseUnsigned(text, 0, kSimMaxAddress);
  if (!v) return c.Fail("bad address \"" + text + "\" (0.." + std::to_string(kSimMaxAddress) + ")");
  addr = static_cast<std::uint8_t>(*v);
  if (!FLine.HasDevice(addr)) return c.Fail("no instrument at address " + text);
  return true;
}

bool TSimControl::Register(TCall& c, const std::string& text, std::uint16_t& reg) const {
  const auto v = QvmText::ParseUnsigned(text, 0, 65535);
  if (!v) return c.Fail("bad register \"" + text + "\"");
  reg = static_cast<std::uint16_t>(*v);
  return true;
}

// "all" gives every address on the line. Any other text must name one instrument that is present.
bool TSimControl::Targets(TCall& c, const std::string& text, std::vector<std::uint8_t>& list) const {
  if (text == "all") {
    list = FLine.Addresses();
    return true;
  }
  std::uint8_t a;
  if (!Address(c, text, a)) return false;
  list = {a};
  return true;
}

bool TSimControl::Help(TCall& c) {
  c.Out = std::string("ok\n") + HelpText();
  return true;
}

// Only sets FQuit; stopping is left to whoever reads it.
bool TSimControl::Quit(TCall& c) {
  FQuit = true;
  c.Out = "ok bye";
  return true;
}

bool TSimControl::Status(TCall& c) {
  std::ostringstream s;
  const std::string slave = FLine.SlavePath();
  // The first line holds the slave path (or "(not started)"), the baud (0 means the master's speed
  // is followed) and frozen or running. Each instrument then gets one indented line.
  s << "ok line " << (slave.empty() ? "(not started)" : slave);
  const std::uint32_t baud = FLine.Baud();
  s << ", " << (baud != 0 ? std::to_string(baud) + " baud" : "baud as set by the master")
    << (FLine.Frozen() ? ", frozen" : ", running");
  for (std::uint8_t a : FLine.Addresses()) {
    auto d = FLine.Instrument(a);
    if (!d) continue;
    s << "\n  " << static_cast<int>(a) << ": " << d->ProfileName() << ", " << d->RequestCount() << " requests";
    if (auto m = FLine.Meter(a)) {
      s << ", clock " << m->Rtc().Text();
      // The time left is rounded up to whole seconds. The 1e-6 keeps 5.0000001 from showing as 6:
      // ceil(4.9999991) is 5.
      if (m->Unlocked()) s << ", unlocked (" << static_cast<long>(std::ceil(m->UnlockSecondsLeft() - 1e-6)) << " s left)";
      else s << ", locked";
    }
    for (const auto& f : d->Faults().List()) s << ", fault " << SimFaultText(f);
  }
  c.Out = s.str();
  return true;
}

bool TSimControl::Fault(TCall& c) {
  const auto& w = c.Words;
  std::vector<std::uint8_t> list;
  TSimFault f;
  std::string why;
  // Takes three or four words: fault, target, fault text and an optional count of 1..1000000
  // replies.
  if (w.size() < 3 || w.size() > 4) return c.Fail("usage: fault ADDR|all FAULT [N]");
  if (!Targets(c, w[1], list)) return false;
  if (!SimParseFault(w[2], &f, &why)) return c.Fail(why);
  if (w.size() == 4) {
    const auto n = QvmText::ParseUnsigned(w[3], 1, 1000000);
    if (!n) return c.Fail("bad count \"" + w[3] + "\"");
    f.Count = static_cast<int>(*n);
  }
  // A fault for one instrument must act on it; "all" sets it where it acts.
  if (list.size() == 1 && w[1] != "all") {
    auto d = FLine.Instrument(list[0]);
    // Only a single named target is checked. A fault kind its protocol ignores is refused with a
    // message naming the protocol.
    if (d && !d->TakesFault(f.Kind))
      return c.Fail(SimFaultKindName(f.Kind) + " does not act on the replies of a " +
                    (d->Protocol() == TSimFrameKind::Meter ? "meter" : "Modbus instrument"));
  }
  // With "all", instruments whose protocol does not take this kind are skipped silently.
  for (std::uint8_t a : list)
    if (auto d = FLine.Instrument(a); d && d->TakesFault(f.Kind)) d->Faults().Set(f);
  c.Out = "ok " + SimFaultText(f);
  return true;
}

bool TSimControl::Clear(TCall& c) {
  const auto& w = c.Words;
  std::vector<std::uint8_t> list;
  if (w.size() < 2 || w.size() > 3) return c.Fail("usage: clear ADDR|all [KIND]");
  if (!Targets(c, w[1], list)) return false;
  // "clear ADDR" and "clear ADDR all" both clear every fault kind. A third word names one kind to
  // clear.
  if (w.size() == 3 && w[2] != "all") {
    const auto kind = SimFaultKindFromName(w[2]);
    if (!kind) return c.Fail("unknown fault \"" + w[2] + "\" (known: " + SimFaultKindNames() + ")");
    for (std::uint8_t a : list)
      if (auto d = FLine.Instrument(a)) d->Faults().Clear(*kind);
  } else {
    for (std::uint8_t a : list)
      if (auto d = FLine.Instrument(a)) d->Faults().ClearAll();
  }
  c.Out = "ok";
  return true;
}

// Shared by set, setl and setf. WriteWords gives the exception code a write request would draw: 0
// means written, 2 is the Modbus "illegal data address", and any other code means the register
// refused the value.
bool TSimControl::Write(TCall& c, std::uint8_t addr, std::uint16_t reg, const std::vector<std::uint16_t>& words) {
  auto d = FLine.Modbus(addr);
  if (!d) return c.Fail(NotModbus(addr));
  // The exception code a request writing them would draw.
  const std::uint8_t code = d->WriteWords(reg, words);
  if (code == 2) return c.Fail("registers not writable there");
  if (code != 0) return c.Fail("value refused by the register");
  c.Out = "ok";
  return true;
}

bool TSimControl::Set(TCall& c) {
  const auto& w = c.Words;
  std::uint8_t a;
  if (w.size() < 4) return c.Fail("usage: set ADDR REG VALUE...");
  if (!Address(c, w[1], a)) return false;
  std::uint16_t reg;
  if (!Register(c, w[2], reg)) return false;
  std::vector<std::uint16_t> words;
  // Every word is parsed before any is written, so one bad word leaves all the registers
  // unchanged.
  for (std::size_t i = 3; i < w.size(); ++i) {
    const auto v = QvmText::ParseUnsigned(w[i], 0, 65535);
    if (!v) return c.Fail("bad word \"" + w[i] + "\" (0..65535)");
    words.push_back(static_cast<std::uint16_t>(*v));
  }
  return Write(c, a, reg, words);
}

bool TSimControl::Set32(TCall& c) {
  const auto& w = c.Words;
  std::uint8_t a;
  if (w.size() != 4) return c.Fail(std::string("usage: ") + w[0] + " ADDR REG VALUE");
  if (!Address(c, w[1], a)) return false;
  std::uint16_t reg;
  if (!Register(c, w[2], reg)) return false;
  std::uint32_t bits = 0;
  // setl takes an unsigned 32-bit integer. setf takes a float, whose bit pattern is what gets
  // written.
  if (w[0] == "setl") {
    const auto v = QvmText::ParseUnsigned(w[3], 0, 0xFFFFFFFFu);
    if (!v) return c.Fail("bad value \"" + w[3] + "\"");
    bits = static_cast<std::uint32_t>(*v);
  } else {
    // A fault of the instrument's sensor shows as NaN or infinity: those by name.
    const auto f = QvmText::ParseSingleOrNonFinite(w[3]);
    if (!f) return c.Fail("bad number \"" + w[3] + "\"");
    bits = std::bit_cast<std::uint32_t>(*f);
  }
  // The high half goes to REG and the low half to REG+1. For example, setf 1.0 has bits 0x3F800000
  // and writes 0x3F80, then 0x0000.
  return Write(c, a, reg,
               {static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits & 0xFFFF)});
}

bool TSimControl::Get(TCall& c) {
  const auto& w = c.Words;
  std::uint8_t a;
  if (w.size() < 3 || w.size() > 4) return c.Fail("usage: get ADDR REG [COUNT]");
  if (!Address(c, w[1], a)) return false;
  std::uint16_t reg;
  if (!Register(c, w[2], reg)) return false;
  // COUNT defaults to one register and is limited to TSimDevice::kMaxReadCount.
  std::uint64_t count = 1;
  if (w.size() == 4) {
    const auto n = QvmText::ParseUnsigned(w[3], 1, TSimDevice::kMaxReadCount);
    if (!n) return c.Fail("bad count \"" + w[3] + "\" (1.." + std::to_string(TSimDevice::kMaxReadCount) + ")");
    count = *n;
  }
  // Checked after the arguments, so a bad register or count is reported before a meter is refused.
  auto d = FLine.Modbus(a);
  if (!d) return c.Fail(NotModbus(a));
  c.Out = "ok " + QvmText::HexWords(d->Bytes(reg, static_cast<std::uint16_t>(count)));
  return true;
}

bool TSimControl::Archive(TCall& c) {
  const auto& w = c.Words;
  std::uint8_t a;
  if (w.size() < 3) return c.Fail("usage: archive ADDR BLOCK [HEX...]");
  if (!Address(c, w[1], a)) return false;
  // Block numbers run from 0 to kArchiveBlocks - 1.
  const auto block = QvmText::ParseUnsigned(w[2], 0, TSimDevice::kArchiveBlocks - 1);
  if (!block)
    return c.Fail("bad block \"" + w[2] + "\" (0.." + std::to_string(TSimDevice::kArchiveBlocks - 1) + ")");
  auto d = FLine.Modbus(a);
  if (!d) return c.Fail(NotModbus(a));
  const auto number = static_cast<std::uint16_t>(*block);
  // With no bytes given, the block is shown and nothing changes.
  if (w.size() == 3) {
    c.Out = "ok " + QvmText::HexWords(d->ArchiveBlock(number));
    return true;
  }
  std::string text;
  // The hex words are joined with spaces and parsed as one text. The result must fill the block
  // exactly, otherwise nothing is stored.
  for (std::size_t i = 3; i < w.size(); ++i) text += w[i] + " ";
  const auto bytes = QvmText::ParseHexBytes(text);
  TSimDevice::TArchiveBlock data{};
  if (!bytes || bytes->size() != data.size())
    return c.Fail("an archive block is " + std::to_string(data.size()) + " hexadecimal bytes");
  std::copy(bytes->begin(), bytes->end(), data.begin());
  d->SetArchiveBlock(number, data);
  c.Out = "ok";
  return true;
}

bool TSimControl::Text(TCall& c) {
  const auto& w = c.Words;
  std::uint8_t a;
  if (w.size() < 3) return c.Fail("usage: text ADDR TEXT...");
  if (!Address(c, w[1], a)) return false;
  // The text is the rest of the line after the address, as typed.
  std::size_t pos = c.Line.find(w[1], c.Line.find(w[0]) + w[0].size()) + w[1].size();
  while (pos < c.Line.size() && std::isspace(static_cast<unsigned char>(c.Line[pos]))) ++pos;
  // For "text 5   Ab  cd", the search for "5" starts after "text", the spaces after it are
  // skipped, and the text kept is "Ab  cd" with its inner spaces. Any trailing CR and LF are
  // removed below.
  std::string text = c.Line.substr(pos);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  // SetIdText is reached through Instrument, so this command works for meters and Modbus
  // instruments alike.
  if (auto d = FLine.Instrument(a)) d->SetIdText(text);
  c.Out = "ok";
  return true;
}

bool TSimControl::Dose(TCall& c) {
  const auto& w = c.Words;
  std::uint8_t a;
  if (w.size() < 3) return c.Fail("usage: dose ADDR error [CODE] | rate TENTHS_PER_S | state");
  if (!Address(c, w[1], a)) return false;
  auto d = FLine.Modbus(a);
  if (!d) return c.Fail(NotModbus(a));
  TSimDosing& dosing = d->Dosing();
  if (w[2] == "error") {
    // With no CODE, kSimDoseError is forced. A given CODE must lie between kSimDoseError and
    // 65535.
    std::uint64_t code = kSimDoseError;
    if (w.size() > 4) return c.Fail("usage: dose ADDR error [CODE]");
    if (w.size() == 4) {
      const auto v = QvmText::ParseUnsigned(w[3], kSimDoseError, 65535);
      if (!v) return c.Fail("bad error state \"" + w[3] + "\" (" + std::to_string(kSimDoseError) + "..65535)");
      code = *v;
    }
    dosing.ForceError(static_cast<std::uint16_t>(code));
  } else if (w[2] == "rate") {
    // "rate" needs exactly one value, 0..1000000 tenths per second. Anything else gets the usage
    // message.
    const auto v = w.size() == 4 ? QvmText::ParseUnsigned(w[3], 0, 1000000) : std::nullopt;
    if (!v) return c.Fail("usage: dose ADDR rate TENTHS_PER_S");
    dosing.SetRate(static_cast<std::uint32_t>(*v));
  } else if (w[2] == "state") {
    // Only reports the current state; the dosing is not touched.
    c.Out = "ok " + std::to_string(dosing.State());
    return true;
  } else {
    return c.Fail("unknown dose command \"" + w[2] + "\"");
  }
  c.Out = "ok";
  return true;
}

bool TSimControl::Save(TCall& c) {
  const auto& w = c.Words;
  // A plain "save" needs FStateFile. With no state file set, it fails with the usage message. Two
  // or more arguments also fail.
  if (w.size() > 2 || (w.size() == 1 && FStateFile.empty())) return c.Fail("usage: save FILE");
  const std::string file = w.size() == 2 ? w[1] : FStateFile;
  std::string why;
  if (!SimStateFile::Save(FLine, file, &why)) return c.Fail(why);
  c.Out = "ok saved " + file;
  return true;
}

bool TSimControl::Freeze(TCall& c) {
  FLine.Freeze(true);
  c.Out = "ok frozen";
  return true;
}

bool TSimControl::RunLive(TCall& c) {
  FLine.Freeze(false);
  c.Out = "ok running";
  return true;
}

bool TSimControl::Advance(TCall& c) {
  const auto& w = c.Words;
  // MS may be 0..366 days. 0 advances nothing and still replies "ok".
  const auto ms = w.size() == 2 ? QvmText::ParseUnsigned(w[1], 0, kDayMs * 366) : std::nullopt;
  if (!ms) return c.Fail("usage: advance MS");
  // Steps of at most a day keep the arithmetic exact enough.
  for (std::uint64_t left = *ms; left > 0;) {
    // For example, 100000000 ms goes as 86400000 ms and then 13600000 ms. Each step fits the
    // uint32_t that Advance takes.
    const std::uint64_t step = std::min<std::uint64_t>(left, kDayMs);
    FLine.Advance(static_cast<std::uint32_t>(step));
    left -= step;
  }
  c.Out = "ok";
  return true;
}

// Used after FLine.Modbus finds nothing. Address has already confirmed an instrument exists there,
// so it is taken to be a meter.
std::string TSimControl::NotModbus(std::uint8_t addr) {
  return "the instrument at " + std::to_string(addr) + " is a meter (see peek, poke)";
}

// Expects the address in w[1] and the area in w[2]; callers check the word count before calling
// it. Presence is checked through Address, and then a meter must listen at that address.
bool TSimControl::MeterArea(TCall& c, std::uint8_t& addr, TSimMeterArea& area) const {
  const auto& w = c.Words;
  if (!Address(c, w[1], addr)) return false;
  if (!FLine.Listens(TSimFrameKind::Meter, addr))
    return c.Fail("the instrument at " + std::to_string(addr) + " is a Modbus instrument (see get, set)");
  const auto a = SimMeterAreaFromName(w[2]);
  if (!a) return c.Fail("unknown memory area \"" + w[2] + "\" (cfg, clock, ram or flash)");
  area = *a;
  return true;
}

bool TSimControl::Peek(TCall& c) {
  const auto& w = c.Words;
  std::uint8_t a;
  TSimMeterArea area;
  if (w.size() < 4 || w.size() > 5) return c.Fail("usage: peek ADDR AREA START [COUNT]");
  if (!MeterArea(c, a, area)) return false;
  // START must lie inside the area. COUNT is 1..QvmZet::kMaxData and defaults to 1. Read gives
  // nothing when START plus COUNT runs past the area's end.
  const auto start = QvmText::ParseUnsigned(w[3], 0, TSimMeter::AreaSize(area) - 1);
  if (!start) return c.Fail("bad start \"" + w[3] + "\" (0.." + std::to_string(TSimMeter::AreaSize(area) - 1) + ")");
  const auto count = w.size() == 5 ? QvmText::ParseUnsigned(w[4], 1, QvmZet::kMaxData) : std::optional<std::uint64_t>(1);
  if (!count) return c.Fail("bad count \"" + w[4] + "\" (1.." + std::to_string(QvmZet::kMaxData) + ")");
  // MeterArea has already confirmed that a meter listens at a.
  const auto bytes = FLine.Meter(a)->Read(area, static_cast<std::uint32_t>(*start), *count);
  if (!bytes) return c.Fail(std::string("runs past the end of the ") + SimMeterAreaName(area) + " memory");
  c.Out = "ok " + QvmText::HexWords(*bytes);
  return true;
}

bool TSimControl::Poke(TCall& c) {
  const auto& w = c.Words;
  std::uint8_t a;
  TSimMeterArea area;
  if (w.size() < 5) return c.Fail("usage: poke ADDR AREA START HEX...");
  if (!MeterArea(c, a, area)) return false;
  // Only cfg and clock memory can be written, and the help text says this works whether the meter
  // is locked or not.
  if (area != TSimMeterArea::Cfg && area != TSimMeterArea::Clock)
    return c.Fail(std::string("the ") + SimMeterAreaName(area) + " memory cannot be written");
  const auto start = QvmText::ParseUnsigned(w[3], 0, TSimMeter::AreaSize(area) - 1);
  if (!start) return c.Fail("bad start \"" + w[3] + "\" (0.." + std::to_string(TSimMeter::AreaSize(area) - 1) + ")");
  std::string hex;
  // The hex words are joined with no separator, so "01 02" and "0102" give the same two bytes.
  for (std::size_t i = 4; i < w.size(); ++i) hex += w[i];
  const auto bytes = QvmText::ParseHexBytes(hex);
  if (!bytes || bytes->empty()) return c.Fail("bad bytes \"" + hex + "\" (hexadecimal pairs)");
  if (!FLine.Meter(a)->Write(area, static_cast<std::uint32_t>(*start), *bytes))
    return c.Fail(std::string("runs past the end of the ") + SimMeterAreaName(area) + " memory");
  c.Out = "ok";
  return true;
}

bool TSimControl::Unlock(TCall& c) {
  const auto& w = c.Words;
  std::uint8_t a;
  if (w.size() < 2 || w.size() > 3) return c.Fail("usage: unlock ADDR [SECONDS]");
  if (!Address(c, w[1], a)) return false;
  auto m = FLine.Meter(a);
  if (!m) return c.Fail("the instrument at " + std::to_string(a) + " is a Modbus instrument");
  if (w.size() == 3) {
    // SECONDS is 1..86400. Without it the meter keeps its current unlock time.
    const auto s = QvmText::ParseUnsigned(w[2], 1, 86400);
    if (!s) return c.Fail("bad time \"" + w[2] + "\" (1..86400 s)");
    m->SetUnlockSeconds(static_cast<double>(*s));
  }
  m->Unlock();
  // The reply rounds the unlock time to the nearest whole second.
  c.Out = "ok unlocked for " + std::to_string(std::lround(m->UnlockSeconds())) + " s";
  return true;
}

bool TSimControl::Lock(TCall& c) {
  const auto& w = c.Words;
  std::uint8_t a;
  if (w.size() != 2) return c.Fail("usage: lock ADDR");
  if (!Address(c, w[1], a)) return false;
  auto m = FLine.Meter(a);
  if (!m) return c.Fail("the instrument at " + std::to_string(a) + " is a Modbus instrument");
  m->Lock();
  c.Out = "ok locked";
  return true;
}
