// The window's Modbus commands, free of widgets: each runner sets the address,
// runs its exchange(s) on the Modbus component and builds the data-log lines,
// the request-field text and the decoded values.
#include "ModbusTestCommands.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <span>

#include "QvmCp1251.h"
#include "qvmModBusProtocol.h"
#include "qvmModBusRegisters.h"

namespace {

// Each read command has a zeroed destination of its own, so that bytes a reply
// did not supply read as 0.
constexpr std::size_t kCommandBufferSize = 1024;
using TCommandBuffer = std::array<std::uint8_t, kCommandBufferSize>;

using qvmModBusRegisters::kRegDose;
using qvmModBusRegisters::kRegDoseReset;
using qvmModBusRegisters::kRegDoseState;  // state when read, command when written
constexpr double kMaxDoseLitres = 6553.5;

// Integrator rows by kind: totals in two parts, counters, current values.
constexpr int kLastTotalRow = 17;
constexpr int kLastCounterRow = 25;

const char* const kDataHeader = "=Данные=";

// Byte i of a command buffer; positions past its end read as 0.
std::uint8_t ByteAt(const TCommandBuffer& buf, std::size_t i) {
  return i < buf.size() ? buf[i] : 0;
}

// Four bytes as received (most significant first) as one 32-bit value.
std::uint32_t BigEndian32(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

// All exponent bits set, the quiet bit clear and some fraction bit set: the
// pattern that the number conversion refuses.
bool IsSignallingNaN(std::uint32_t bits) {
  return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x00400000u) == 0 &&
         (bits & 0x003FFFFFu) != 0;
}

void AppendHexByte(std::string& out, std::uint8_t b) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += kDigits[b >> 4];
  out += kDigits[b & 0x0F];
  out += ' ';
}

// The bytes of a two-byte register as the dose lines show them: "00 7B".
std::string RegisterPair(const TCommandBuffer& buf) {
  std::string s = HexBytes(buf.data(), 2);
  s.pop_back();
  return s;
}

std::string HexOfBuffer(const TCommandBuffer& buf, std::size_t count) {
  std::string s;
  s.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) AppendHexByte(s, ByteAt(buf, i));
  return s;
}

// A failed operation: the log is cleared and shows the code.
void AddFailureLines(TCommandOutcome& o, const TqvmModBusProtocol& mb) {
  o.Ok = false;
  o.ErrorCode = mb.LastError();
  o.ExceptionCode = mb.LastException();
  o.Lines.push_back("Failed");
  o.Lines.push_back("ErrCode=" + std::to_string(o.ErrorCode));
}

TCommandOutcome Failure(const TqvmModBusProtocol& mb) {
  TCommandOutcome o;
  AddFailureLines(o, mb);
  return o;
}

// A command that is refused before anything goes on the line.
TCommandOutcome Refused() {
  TCommandOutcome o;
  o.ErrorCode = kCommandRefused;
  o.Lines = {"Failed", "ErrCode=" + std::to_string(kCommandRefused)};
  return o;
}

TCommandOutcome Success(const TqvmModBusProtocol& mb) {
  TCommandOutcome o;
  o.Ok = true;
  o.Lines.push_back("OK");
  o.Query = mb.LastSent();
  return o;
}

// The component ignores an address above 127 and would keep the previous one,
// so such a command would go to the wrong instrument: it is refused instead.
bool SelectAddress(TqvmModBusProtocol& mb, std::uint8_t netAddr) {
  if (netAddr > 127) return false;
  mb.SetNetAddr(netAddr);
  return true;
}

// One register read into a two-byte register value (dose and state).
TCommandOutcome ReadOneRegister(TqvmModBusProtocol& mb, std::uint8_t netAddr, std::uint16_t reg,
                                std::uint16_t& value) {
  if (!SelectAddress(mb, netAddr)) return Refused();
  TCommandBuffer buf{};
  mb.ReadRegisters(reg, 1, buf);
  if (mb.LastError() != 0) return Failure(mb);
  TCommandOutcome o = Success(mb);
  o.Lines.push_back(kDataHeader);
  o.Lines.push_back(RegisterPair(buf));
  o.DataHex = o.Lines.back();
  value = static_cast<std::uint16_t>(buf[0] * 256 + buf[1]);
  return o;
}

TCommandOutcome WriteOneRegister(TqvmModBusProtocol& mb, std::uint8_t netAddr, std::uint16_t reg,
                                 std::uint16_t value) {
  if (!SelectAddress(mb, netAddr)) return Refused();
  mb.WriteRegister(reg, value);
  if (mb.LastError() != 0) return Failure(mb);
  return Success(mb);
}

}  // namespace

const TIntegratorRow IntegratorTable[kIntegratorCount] = {
    {432, 444, "Q1", "МВт*ч", "[float]"},
    {434, 446, "Q2", "МВт*ч", "[float]"},
    {436, 448, "Q3", "МВт*ч", "[float]"},
    {438, 450, "Q4", "МВт*ч", "[float]"},
    {440, 452, "Q5", "МВт*ч", "[float]"},
    {442, 454, "Q6", "МВт*ч", "[float]"},
    {408, 420, "M1", "T", "[float]"},
    {410, 422, "M2", "T", "[float]"},
    {412, 424, "M3", "T", "[float]"},
    {414, 426, "M4", "T", "[float]"},
    {416, 428, "M5", "T", "[float]"},
    {418, 430, "M6", "T", "[float]"},
    {384, 396, "V1", "M3", "[float]"},
    {386, 398, "V2", "M3", "[float]"},
    {388, 400, "V3", "M3", "[float]"},
    {390, 402, "V4", "M3", "[float]"},
    {392, 404, "V5", "M3", "[float]"},
    {394, 406, "V6", "M3", "[float]"},
    {514, 0, "Twork1", "сек", "[long]"},
    {516, 0, "Twork2", "сек", "[long]"},
    {526, 0, "Tmin1", "сек", "[long]"},
    {528, 0, "Tmin2", "сек", "[long]"},
    {538, 0, "Tmax1", "сек", "[long]"},
    {540, 0, "Tmax2", "сек", "[long]"},
    {562, 0, "Terr1", "сек", "[long]"},
    {564, 0, "Terr2", "сек", "[long]"},
    {324, 0, "Gv1", "M3/ч", "[float]"},
    {326, 0, "Gv2", "M3/ч", "[float]"},
    {336, 0, "Gm1", "T/ч", "[float]"},       // Latin T
    {338, 0, "Gm2", "\u0422/ч", "[float]"},  // Cyrillic Т
    {256, 0, "\u04221", "град.", "[float]"},  // Cyrillic Т
    {258, 0, "\u04222", "град.", "[float]"},  // Cyrillic Т
    {282, 0, "P1", "МПа", "[float]"},
    {284, 0, "P2", "МПа", "[float]"},
};

std::string IntegratorListText(int row) {
  if (row < 0 || row >= kIntegratorCount) return std::string();
  const TIntegratorRow& r = IntegratorTable[row];
  return std::to_string(r.Register) + " (" + r.Name + ") " + r.Kind;
}

std::string FormatFloat12(double value, const TNumberFormat& fmt) {
  constexpr std::size_t kWidth = 12;
  std::string body;
  if (std::isnan(value)) {
    body = "NAN";
  } else if (std::isinf(value)) {
    body = value < 0 ? "-INF" : "INF";
  } else {
    // The largest double has 309 integer digits.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    body.assign(buf, r.ptr);
  }
  // The field width counts the separator as one character, whatever its length in bytes.
  const std::size_t pad = body.size() < kWidth ? kWidth - body.size() : 0;
  if (const auto dot = body.find('.'); dot != std::string::npos)
    body.replace(dot, 1, fmt.DecimalSeparator);
  return std::string(pad, ' ') + body;
}

std::optional<std::string> FormatSingle(std::uint32_t bits, const TNumberFormat& fmt) {
  if (IsSignallingNaN(bits)) return std::nullopt;
  return FormatFloat12(std::bit_cast<float>(bits), fmt);
}

std::string HexBytes(const std::uint8_t* data, std::size_t count) {
  std::string s;
  if (data == nullptr) return s;
  s.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) AppendHexByte(s, data[i]);
  return s;
}

std::string FormatDose(double litres, const TNumberFormat& fmt) {
  if (!(litres >= 0)) litres = 0;  // NaN included
  if (litres > kMaxDoseLitres) litres = kMaxDoseLitres;
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, litres, std::chars_format::fixed, 1);
  std::string s(buf, r.ptr);
  if (const auto dot = s.find('.'); dot != std::string::npos) s.replace(dot, 1, fmt.DecimalSeparator);
  return s;
}

std::string DoseStateText(std::uint16_t state) {
  switch (state) {
    case 0: return "остановлен";
    case 1: return "запущен";
    case 2: return "пауза";
    default: return "ошибка";
  }
}

TCommandOutcome RunIdentify(TqvmModBusProtocol& mb, std::uint8_t netAddr) {
  if (!SelectAddress(mb, netAddr)) return Refused();
  const std::string id = mb.GetDevID();
  if (mb.LastError() != 0) return Failure(mb);
  TCommandOutcome o = Success(mb);
  o.Text = QvmUtils::Cp1251ToUtf8(id);
  o.Lines.push_back("ID = " + *o.Text);
  return o;
}

TCommandOutcome RunReadRegisters(TqvmModBusProtocol& mb, std::uint8_t netAddr, std::uint16_t start,
                                 std::uint16_t count, bool showLong, bool showFloat,
                                 const TNumberFormat& fmt) {
  if (!SelectAddress(mb, netAddr)) return Refused();
  TCommandBuffer buf{};
  mb.ReadRegisters(start, count, buf);
  if (mb.LastError() != 0) return Failure(mb);

  TCommandOutcome o = Success(mb);
  o.Lines.push_back(kDataHeader);
  // Eight registers a line; the line being built is added after the last
  // register even when empty.
  std::string line;
  for (std::size_t reg = 0; reg < count; ++reg) {
    AppendHexByte(line, ByteAt(buf, 2 * reg));
    AppendHexByte(line, ByteAt(buf, 2 * reg + 1));
    if (reg % 8 == 7) {
      o.Lines.push_back(line);
      line.clear();
    }
  }
  o.Lines.push_back(line);
  o.DataHex = HexOfBuffer(buf, std::size_t{count} * 2);

  if (count >= 2) {
    // The first register is the high half.
    const std::uint32_t bits = BigEndian32(buf.data());
    o.Long = bits;
    const std::optional<std::string> single = FormatSingle(bits, fmt);
    if (single) o.Float = std::bit_cast<float>(bits);
    if (showLong) o.Lines.push_back("long: " + std::to_string(bits));
    if (showFloat) o.Lines.push_back("float: " + (single ? *single : std::string("error")));
  }
  return o;
}

TCommandOutcome RunReadIntegrator(TqvmModBusProtocol& mb, std::uint8_t netAddr, int row,
                                  const TNumberFormat& fmt) {
  if (row < 0 || row >= kIntegratorCount) return Refused();
  if (!SelectAddress(mb, netAddr)) return Refused();
  const TIntegratorRow& r = IntegratorTable[row];
  // Four registers are asked for; the first two carry the value.
  TCommandBuffer buf{};
  mb.ReadRegisters(r.Register, 4, buf);
  if (mb.LastError() != 0) return Failure(mb);

  TCommandOutcome o = Success(mb);
  const std::string firstRequest = mb.LastSent();
  o.Query = firstRequest + "; ";
  std::uint8_t a[4];
  std::copy_n(buf.begin(), 4, a);
  o.Lines.push_back("Raw: " + HexBytes(a, 4));
  o.DataHex = HexBytes(a, 4);
  const std::uint32_t aBits = BigEndian32(a);
  const std::string prefix = std::string(r.Name) + " = ";
  const std::string suffix = std::string(" ") + r.Unit;

  if (row <= kLastTotalRow) {
    // Whole part in the second register pair, fraction as a single in the first.
    mb.ReadRegisters(r.SecondRegister, 4, buf);
    if (mb.LastError() != 0) {
      AddFailureLines(o, mb);  // "OK" and "Raw: " stay above
      o.Query = mb.LastSent() + "; ";  // the request that went unanswered
      return o;
    }
    o.Query = firstRequest + "; " + mb.LastSent();
    std::uint8_t b[4];
    std::copy_n(buf.begin(), 4, b);
    o.Lines.push_back("Raw(i): " + HexBytes(b, 4));
    o.DataHex += HexBytes(b, 4);
    const std::uint32_t whole = BigEndian32(b);
    if (IsSignallingNaN(aBits)) {
      o.Lines.push_back(prefix + "error" + suffix);
    } else {
      o.Value = static_cast<double>(whole) + static_cast<double>(std::bit_cast<float>(aBits));
      o.Lines.push_back(prefix + FormatFloat12(*o.Value, fmt) + suffix);
    }
  } else if (row <= kLastCounterRow) {
    o.Long = aBits;
    o.Value = aBits;
    o.Lines.push_back(prefix + std::to_string(aBits) + suffix);
  } else {
    if (IsSignallingNaN(aBits)) {
      o.Lines.push_back(prefix + "error" + suffix);
    } else {
      o.Value = std::bit_cast<float>(aBits);
      o.Lines.push_back(prefix + FormatFloat12(*o.Value, fmt) + suffix);
    }
  }
  return o;
}

TCommandOutcome RunReadArchive(TqvmModBusProtocol& mb, std::uint8_t netAddr, std::uint16_t block) {
  constexpr std::size_t kBlockSize = qvmModBusRegisters::kArchiveBlockBytes;
  constexpr std::size_t kBytesPerLine = 16;
  if (!SelectAddress(mb, netAddr)) return Refused();
  TCommandBuffer buf{};
  mb.ReadArchive(block, qvmModBusRegisters::kArchiveQuantity, buf);
  if (mb.LastError() != 0) return Failure(mb);

  TCommandOutcome o = Success(mb);
  o.Lines.push_back(kDataHeader);
  for (std::size_t at = 0; at < kBlockSize; at += kBytesPerLine)
    o.Lines.push_back(HexBytes(buf.data() + at, kBytesPerLine));
  o.Lines.push_back(std::string());
  o.DataHex = HexBytes(buf.data(), kBlockSize);
  return o;
}

TCommandOutcome RunReadDose(TqvmModBusProtocol& mb, std::uint8_t netAddr, const TNumberFormat&) {
  std::uint16_t tenths = 0;
  TCommandOutcome o = ReadOneRegister(mb, netAddr, kRegDose, tenths);
  if (o.Ok) o.Dose = tenths / 10.0;  // the nearest double to the tenths
  return o;
}

TCommandOutcome RunWriteDose(TqvmModBusProtocol& mb, std::uint8_t netAddr, double litres) {
  // The register holds tenths of a litre, 0..65535.
  if (!(litres >= 0)) litres = 0;  // NaN included
  if (litres > kMaxDoseLitres) litres = kMaxDoseLitres;
  const auto tenths = static_cast<std::uint16_t>(std::trunc(litres * 10.0));
  return WriteOneRegister(mb, netAddr, kRegDose, tenths);
}

TCommandOutcome RunDoseCommand(TqvmModBusProtocol& mb, std::uint8_t netAddr, std::uint16_t command) {
  return WriteOneRegister(mb, netAddr, kRegDoseState, command);
}

TCommandOutcome RunDoseReset(TqvmModBusProtocol& mb, std::uint8_t netAddr) {
  return WriteOneRegister(mb, netAddr, kRegDoseReset, qvmModBusRegisters::kDoseCmdReset);
}

TCommandOutcome RunReadDoseState(TqvmModBusProtocol& mb, std::uint8_t netAddr) {
  std::uint16_t state = 0;
  TCommandOutcome o = ReadOneRegister(mb, netAddr, kRegDoseState, state);
  if (o.Ok) {
    o.State = state;
    o.Lines.push_back("Состояние дозатора: " + DoseStateText(state));
  }
  return o;
}

TCommandOutcome RunWriteRegister(TqvmModBusProtocol& mb, std::uint8_t netAddr, std::uint16_t reg,
                                 std::uint16_t value) {
  return WriteOneRegister(mb, netAddr, reg, value);
}

TCommandOutcome RunWriteRegisters(TqvmModBusProtocol& mb, std::uint8_t netAddr, std::uint16_t start,
                                  const std::vector<std::uint8_t>& data) {
  // Whole registers only, and no more than one request can carry.
  constexpr std::size_t kMaxRegisters = 123;
  if (data.empty() || data.size() % 2 != 0 || data.size() / 2 > kMaxRegisters) return Refused();
  if (!SelectAddress(mb, netAddr)) return Refused();
  mb.WriteRegisters(start, static_cast<std::uint16_t>(data.size() / 2), data);
  if (mb.LastError() != 0) return Failure(mb);
  TCommandOutcome o = Success(mb);
  if (!mb.EWrite()) {
    o.Suppressed = true;
    o.Query.reset();  // nothing went out: the field keeps its text
  }
  return o;
}
