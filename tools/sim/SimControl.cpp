#include "SimControl.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "QvmText.h"
#include "SimLine.h"
#include "SimStateFile.h"
#include "SimWords.h"

namespace {

// Longest step "advance" takes at once; longer ones go in steps of this.
constexpr std::uint64_t kDayMs = 86400000ull;

}  // namespace

const TSimControl::TCommand TSimControl::kCommands[] = {
    {"help", &TSimControl::Help},     {"quit", &TSimControl::Quit},      {"exit", &TSimControl::Quit},
    {"status", &TSimControl::Status}, {"fault", &TSimControl::Fault},    {"clear", &TSimControl::Clear},
    {"set", &TSimControl::Set},       {"setl", &TSimControl::Set32},    {"setf", &TSimControl::Set32},
    {"get", &TSimControl::Get},       {"text", &TSimControl::Text},      {"dose", &TSimControl::Dose},
    {"save", &TSimControl::Save},     {"freeze", &TSimControl::Freeze},  {"run", &TSimControl::RunLive},
    {"advance", &TSimControl::Advance},
};

const char* TSimControl::HelpText() {
  return "commands:\n"
         "  status                              instruments, line and faults\n"
         "  fault ADDR|all FAULT [N]            FAULT: silent | badcrc | stray[=BYTES] | gap=MS[@POS]\n"
         "                                      | truncate[=BYTES] | exception[=CODE] | slow=MS;\n"
         "                                      N: for the next N replies (default: until cleared)\n"
         "  clear ADDR|all [KIND]               clear one fault kind or all faults\n"
         "  set ADDR REG WORD...                write registers (decimal or 0x hex words)\n"
         "  setl ADDR REG U32 | setf ADDR REG FLOAT   a 32-bit value (high half first)\n"
         "  get ADDR REG [COUNT]                read registers (hex words)\n"
         "  text ADDR TEXT...                   identification text (UTF-8, stored as cp1251)\n"
         "  dose ADDR error [CODE] | dose ADDR rate TENTHS_PER_S | dose ADDR state\n"
         "  freeze | run | advance MS           stop / restart / step the live values\n"
         "  save [FILE]                         write the instruments' memory to FILE now\n"
         "                                      (default: the --state file)\n"
         "  quit                                stop the simulator";
}

TSimControl::TSimControl(TSimLine& line) : FLine(line) {}

bool TSimControl::Run(const std::string& line, std::string* reply) {
  TCall c;
  c.Words = SimWords(line);
  c.Line = line;
  bool ok = true;
  if (c.Words.empty() || c.Words[0][0] == '#') {
    c.Out = "ok";
  } else {
    const TCommand* found = nullptr;
    for (const TCommand& k : kCommands)
      if (c.Words[0] == k.Name) found = &k;
    ok = found != nullptr ? (this->*found->Run)(c) : c.Fail("unknown command \"" + c.Words[0] + "\" (try help)");
  }
  if (reply != nullptr) *reply = c.Out;
  return ok;
}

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

bool TSimControl::Quit(TCall& c) {
  FQuit = true;
  c.Out = "ok bye";
  return true;
}

bool TSimControl::Status(TCall& c) {
  std::ostringstream s;
  const std::string slave = FLine.SlavePath();
  s << "ok line " << (slave.empty() ? "(not started)" : slave);
  const std::uint32_t baud = FLine.Baud();
  s << ", " << (baud != 0 ? std::to_string(baud) + " baud" : "baud as set by the master")
    << (FLine.Frozen() ? ", frozen" : ", running");
  for (std::uint8_t a : FLine.Addresses()) {
    auto d = FLine.Modbus(a);
    if (!d) continue;
    s << "\n  " << static_cast<int>(a) << ": " << d->Profile().Name << ", " << d->RequestCount() << " requests";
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
  if (w.size() < 3 || w.size() > 4) return c.Fail("usage: fault ADDR|all FAULT [N]");
  if (!Targets(c, w[1], list)) return false;
  if (!SimParseFault(w[2], &f, &why)) return c.Fail(why);
  if (w.size() == 4) {
    const auto n = QvmText::ParseUnsigned(w[3], 1, 1000000);
    if (!n) return c.Fail("bad count \"" + w[3] + "\"");
    f.Count = static_cast<int>(*n);
  }
  for (std::uint8_t a : list)
    if (auto d = FLine.Modbus(a)) d->Faults().Set(f);
  c.Out = "ok " + SimFaultText(f);
  return true;
}

bool TSimControl::Clear(TCall& c) {
  const auto& w = c.Words;
  std::vector<std::uint8_t> list;
  if (w.size() < 2 || w.size() > 3) return c.Fail("usage: clear ADDR|all [KIND]");
  if (!Targets(c, w[1], list)) return false;
  if (w.size() == 3 && w[2] != "all") {
    const auto kind = SimFaultKindFromName(w[2]);
    if (!kind) return c.Fail("unknown fault \"" + w[2] + "\"");
    for (std::uint8_t a : list)
      if (auto d = FLine.Modbus(a)) d->Faults().Clear(*kind);
  } else {
    for (std::uint8_t a : list)
      if (auto d = FLine.Modbus(a)) d->Faults().ClearAll();
  }
  c.Out = "ok";
  return true;
}

bool TSimControl::Write(TCall& c, std::uint8_t addr, std::uint16_t reg, const std::vector<std::uint16_t>& words) {
  auto d = FLine.Modbus(addr);
  if (!d) return c.Fail("no instrument at " + std::to_string(addr));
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
  if (w[0] == "setl") {
    const auto v = QvmText::ParseUnsigned(w[3], 0, 0xFFFFFFFFu);
    if (!v) return c.Fail("bad value \"" + w[3] + "\"");
    bits = static_cast<std::uint32_t>(*v);
  } else {
    char* end = nullptr;
    const double v = std::strtod(w[3].c_str(), &end);
    if (end == w[3].c_str() || *end != 0) return c.Fail("bad number \"" + w[3] + "\"");
    const auto f = static_cast<float>(v);
    std::memcpy(&bits, &f, 4);
  }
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
  std::uint64_t count = 1;
  if (w.size() == 4) {
    const auto n = QvmText::ParseUnsigned(w[3], 1, TSimDevice::kMaxReadCount);
    if (!n) return c.Fail("bad count \"" + w[3] + "\" (1.." + std::to_string(TSimDevice::kMaxReadCount) + ")");
    count = *n;
  }
  auto d = FLine.Modbus(a);
  c.Out = "ok " + (d ? QvmText::HexWords(d->Bytes(reg, static_cast<std::uint16_t>(count)))
                     : std::string());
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
  std::string text = c.Line.substr(pos);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (auto d = FLine.Modbus(a)) d->SetIdText(text);
  c.Out = "ok";
  return true;
}

bool TSimControl::Dose(TCall& c) {
  const auto& w = c.Words;
  std::uint8_t a;
  if (w.size() < 3) return c.Fail("usage: dose ADDR error [CODE] | rate TENTHS_PER_S | state");
  if (!Address(c, w[1], a)) return false;
  auto d = FLine.Modbus(a);
  if (!d) return c.Fail("no instrument at " + std::to_string(a));
  TSimDosing& dosing = d->Dosing();
  if (w[2] == "error") {
    std::uint64_t code = kSimDoseError;
    if (w.size() > 4) return c.Fail("usage: dose ADDR error [CODE]");
    if (w.size() == 4) {
      const auto v = QvmText::ParseUnsigned(w[3], kSimDoseError, 65535);
      if (!v) return c.Fail("bad error state \"" + w[3] + "\" (" + std::to_string(kSimDoseError) + "..65535)");
      code = *v;
    }
    dosing.ForceError(static_cast<std::uint16_t>(code));
  } else if (w[2] == "rate") {
    const auto v = w.size() == 4 ? QvmText::ParseUnsigned(w[3], 0, 1000000) : std::nullopt;
    if (!v) return c.Fail("usage: dose ADDR rate TENTHS_PER_S");
    dosing.SetRate(static_cast<std::uint32_t>(*v));
  } else if (w[2] == "state") {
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
  const auto ms = w.size() == 2 ? QvmText::ParseUnsigned(w[1], 0, kDayMs * 366) : std::nullopt;
  if (!ms) return c.Fail("usage: advance MS");
  // Steps of at most a day keep the arithmetic exact enough.
  for (std::uint64_t left = *ms; left > 0;) {
    const std::uint64_t step = std::min<std::uint64_t>(left, kDayMs);
    FLine.Advance(static_cast<std::uint32_t>(step));
    left -= step;
  }
  c.Out = "ok";
  return true;
}
