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

#include "CommandAddress.h"
#include "QvmCp1251.h"
#include "QvmText.h"
#include "QvmWire.h"
#include "qvmModBusProtocol.h"
#include "qvmModbusFrame.h"

using namespace qvmModBusRegisters;

namespace {

// Each read command has a zeroed destination of its own, so that bytes a reply
// did not supply read as 0.
constexpr std::size_t kCommandBufferSize = 1024;
using TCommandBuffer = std::array<std::uint8_t, kCommandBufferSize>;

const char* const kDataHeader = "=Данные=";

// Byte i of a command buffer; positions past its end read as 0.
std::uint8_t ByteAt(const TCommandBuffer& buf, std::size_t i) {
  return i < buf.size() ? buf[i] : 0;
}

// The first four bytes of a command buffer as one 32-bit value, as received.
std::uint32_t BigEndian32(const TCommandBuffer& buf) {
  return QvmWire::GetU32(std::span<const std::uint8_t>(buf).first<4>());
}

// All exponent bits set, the quiet bit clear and some fraction bit set: the
// pattern that the number conversion refuses.
bool IsSignallingNaN(std::uint32_t bits) {
  return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x00400000u) == 0 &&
         (bits & 0x003FFFFFu) != 0;
}

// Count bytes of a command buffer from At as hex text; positions past its end read as 0.
std::string HexOfBuffer(const TCommandBuffer& buf, std::size_t at, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = ByteAt(buf, at + i);
  return QvmText::HexText(bytes);
}

// The bytes of a two-byte register as the dose lines show them: "00 7B".
std::string RegisterPair(const TCommandBuffer& buf) {
  return QvmText::HexWords(std::span(buf).first(2));
}

// A failed operation: the log shows the code.
TCommandOutcome Failure(const TqvmModBusProtocol& mb) { return CommandFailed(mb.LastError(), mb.LastException()); }

// A command that is refused before anything goes on the line.
TCommandOutcome Refused() { return CommandFailed(qvmErrBadCount); }

TCommandOutcome Success(const TqvmModBusProtocol& mb) {
  TCommandOutcome o = CommandSucceeded();
  o.Query = mb.LastSent();
  return o;
}

// One register read into a two-byte register value (dose and state).
TCommandOutcome ReadOneRegister(TqvmModBusProtocol& mb, std::uint8_t netAddr, std::uint16_t reg,
                                std::uint16_t& value) {
  if (!SelectCommandAddress(mb, netAddr)) return Refused();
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
  if (!SelectCommandAddress(mb, netAddr)) return Refused();
  mb.WriteRegister(reg, value);
  if (mb.LastError() != 0) return Failure(mb);
  return Success(mb);
}

}  // namespace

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
    case kDoseStopped: return "остановлен";
    case kDoseRunning: return "запущен";
    case kDosePaused: return "пауза";
    default: return "ошибка";
  }
}

TCommandOutcome RunIdentify(TqvmModBusProtocol& mb, std::uint8_t netAddr) {
  if (!SelectCommandAddress(mb, netAddr)) return Refused();
  const std::string id = mb.GetDevID();
  if (mb.LastError() != 0) return Failure(mb);
  TCommandOutcome o = Success(mb);
  o.Text = QvmCp1251::ToUtf8(id);
  o.Lines.push_back("ID = " + *o.Text);
  return o;
}

TCommandOutcome RunReadRegisters(TqvmModBusProtocol& mb, std::uint8_t netAddr, std::uint16_t start,
                                 std::uint16_t count, bool showLong, bool showFloat,
                                 const TNumberFormat& fmt) {
  if (!SelectCommandAddress(mb, netAddr)) return Refused();
  TCommandBuffer buf{};
  mb.ReadRegisters(start, count, buf);
  if (mb.LastError() != 0) return Failure(mb);

  TCommandOutcome o = Success(mb);
  o.Lines.push_back(kDataHeader);
  // Eight registers a line; the line being built is added after the last
  // register even when empty.
  constexpr std::size_t kRegistersPerLine = 8;
  std::size_t reg = 0;
  for (; reg + kRegistersPerLine <= count; reg += kRegistersPerLine)
    o.Lines.push_back(HexOfBuffer(buf, 2 * reg, 2 * kRegistersPerLine));
  o.Lines.push_back(HexOfBuffer(buf, 2 * reg, 2 * (count - reg)));
  o.DataHex = HexOfBuffer(buf, 0, std::size_t{count} * 2);

  if (count >= 2) {
    // The first register is the high half.
    const std::uint32_t bits = BigEndian32(buf);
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
  if (!SelectCommandAddress(mb, netAddr)) return Refused();
  const TIntegratorRow& r = IntegratorTable[row];
  // Four registers are asked for; the first two carry the value.
  TCommandBuffer buf{};
  mb.ReadRegisters(r.Register, 4, buf);
  if (mb.LastError() != 0) return Failure(mb);

  TCommandOutcome o = Success(mb);
  const std::string firstRequest = mb.LastSent();
  o.Query = firstRequest + "; ";
  const std::string raw = HexOfBuffer(buf, 0, 4);
  o.Lines.push_back("Raw: " + raw);
  o.DataHex = raw;
  const std::uint32_t aBits = BigEndian32(buf);
  const std::string prefix = std::string(r.Name) + " = ";
  const std::string suffix = std::string(" ") + r.Unit;

  switch (r.Kind) {
    case TIntegratorKind::Total: {
      // Whole part in the second register pair, fraction as a single in the first.
      mb.ReadRegisters(r.SecondRegister, 4, buf);
      if (mb.LastError() != 0) {
        MarkCommandFailed(o, mb.LastError(), mb.LastException());  // "OK" and "Raw: " stay above
        o.Query = mb.LastSent() + "; ";  // the request that went unanswered
        return o;
      }
      o.Query = firstRequest + "; " + mb.LastSent();
      const std::string rawWhole = HexOfBuffer(buf, 0, 4);
      o.Lines.push_back("Raw(i): " + rawWhole);
      o.DataHex += rawWhole;
      const std::uint32_t whole = BigEndian32(buf);
      if (IsSignallingNaN(aBits)) {
        o.Lines.push_back(prefix + "error" + suffix);
      } else {
        o.Value = static_cast<double>(whole) + static_cast<double>(std::bit_cast<float>(aBits));
        o.Lines.push_back(prefix + FormatFloat12(*o.Value, fmt) + suffix);
      }
      break;
    }
    case TIntegratorKind::Counter:
      o.Long = aBits;
      o.Value = aBits;
      o.Lines.push_back(prefix + std::to_string(aBits) + suffix);
      break;
    case TIntegratorKind::Reading:
      if (IsSignallingNaN(aBits)) {
        o.Lines.push_back(prefix + "error" + suffix);
      } else {
        o.Value = std::bit_cast<float>(aBits);
        o.Lines.push_back(prefix + FormatFloat12(*o.Value, fmt) + suffix);
      }
      break;
  }
  return o;
}

TCommandOutcome RunReadArchive(TqvmModBusProtocol& mb, std::uint8_t netAddr, std::uint16_t block) {
  constexpr std::size_t kBlockSize = QvmModbus::kArchiveBlockSize;
  constexpr std::size_t kBytesPerLine = 16;
  if (!SelectCommandAddress(mb, netAddr)) return Refused();
  TCommandBuffer buf{};
  mb.ReadArchive(block, kArchiveQuantity, buf);
  if (mb.LastError() != 0) return Failure(mb);

  TCommandOutcome o = Success(mb);
  o.Lines.push_back(kDataHeader);
  for (std::size_t at = 0; at < kBlockSize; at += kBytesPerLine)
    o.Lines.push_back(HexOfBuffer(buf, at, kBytesPerLine));
  o.Lines.push_back(std::string());
  o.DataHex = HexOfBuffer(buf, 0, kBlockSize);
  return o;
}

TCommandOutcome RunReadDose(TqvmModBusProtocol& mb, std::uint8_t netAddr) {
  std::uint16_t tenths = 0;
  TCommandOutcome o = ReadOneRegister(mb, netAddr, kRegDose, tenths);
  if (o.Ok) o.Dose = tenths / 10.0;  // the nearest double to the tenths
  return o;
}

TCommandOutcome RunWriteDose(TqvmModBusProtocol& mb, std::uint8_t netAddr, double litres) {
  // The register holds tenths of a litre.
  if (!(litres >= 0)) litres = 0;  // NaN included
  if (litres > kMaxDoseLitres) litres = kMaxDoseLitres;
  const auto tenths = static_cast<std::uint16_t>(std::trunc(litres * 10.0));
  return WriteOneRegister(mb, netAddr, kRegDose, tenths);
}

TCommandOutcome RunDoseCommand(TqvmModBusProtocol& mb, std::uint8_t netAddr, std::uint16_t command) {
  return WriteOneRegister(mb, netAddr, kRegDoseState, command);
}

TCommandOutcome RunDoseReset(TqvmModBusProtocol& mb, std::uint8_t netAddr) {
  return WriteOneRegister(mb, netAddr, kRegDoseReset, kDoseCmdReset);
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
  if (data.empty() || data.size() % 2 != 0 || data.size() / 2 > QvmModbus::kMaxWriteCount) return Refused();
  if (!SelectCommandAddress(mb, netAddr)) return Refused();
  mb.WriteRegisters(start, static_cast<std::uint16_t>(data.size() / 2), data);
  if (mb.LastError() != 0) return Failure(mb);
  TCommandOutcome o = Success(mb);
  if (!mb.EWrite()) {
    o.Suppressed = true;
    o.Query.reset();  // nothing went out: the field keeps its text
  }
  return o;
}
