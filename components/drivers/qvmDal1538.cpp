/*
 * Implements the DAL driver on top of the Modbus master's ReadRegisters and WriteRegisters.
 * Identification stores the channel order, and SfrRegister later uses it to choose the SFR
 * register. Coefficients go through one read path and one write path indexed by kCoefRegisters.
 * Index 0 is handled as a 16-bit integer and the other indexes as singles. The signature record is
 * only prepared, never transmitted.
 */
#include "qvmDal1538.h"

#include <bit>
#include <cmath>
#include <cstdio>

#include "QvmWire.h"

using namespace qvmModBusRegisters;
using QvmCoefficients::TTable;

namespace {

// The bits of the factory value of index 1 (about 1.49e-7).
constexpr std::uint32_t kFactoryIndex1Bits = 0x34200000;
// Truncating a single toward zero is defined below this magnitude.
constexpr float kTruncationLimit = 9223372036854775808.0f;  // 2^63

// K is row 0 and Obr is row 1, in the order kCoefRegisters is initialised.
std::size_t Row(TTable Table) { return Table == TTable::K ? 0 : 1; }

}  // namespace

// The table is built once at static initialisation: index 0 is zero, index 1 comes from its bit
// pattern, and element k of the common list goes to index k + 2.
const std::array<float, QvmCoefficients::kIndexCount> TqvmDal1538::kFactoryValues = [] {
  std::array<float, QvmCoefficients::kIndexCount> v{};
  v[0] = 0.0f;
  v[1] = std::bit_cast<float>(kFactoryIndex1Bits);
  for (std::size_t k = 0; k < QvmCoefficients::kFactoryOwnValues.size(); ++k)
    v[QvmCoefficients::kFirstOwnIndex + k] = QvmCoefficients::kFactoryOwnValues[k];
  return v;
}();

// Examples: 3.5 fails because trunc gives 3, and 40000 fails on the range. Indexes 1..9 accept any
// single, NaN included.
bool TqvmDal1538::CanHold(std::uint8_t Index, float Value) {
  if (Index != 0) return true;
  return std::isfinite(Value) && std::trunc(Value) == Value && Value >= static_cast<float>(kIndex0Min) &&
         Value <= static_cast<float>(kIndex0Max);
}

TqvmDal1538::TqvmDal1538() = default;
TqvmDal1538::~TqvmDal1538() = default;

void TqvmDal1538::SetSignature(std::string_view Value) {
  // Assign gives no value for a text shorter than eight characters, so EWrite is left unchanged in
  // that case.
  if (const auto allowed = FSignature.Assign(Value)) SetEWrite(*allowed);
}

float TqvmDal1538::ReadFloat(std::uint16_t Start) {
  std::array<std::uint8_t, 4> b{};
  // On a failed read the bytes are not decoded at all.
  if (!ReadRegisters(Start, 2, b)) return 0.0f;
  return QvmWire::GetFloat(b);
}

// --- identification --------------------------------------------------------

std::string TqvmDal1538::GetDeviceNumber() {
  std::array<std::uint8_t, 4> b{};
  // The low byte of register 320 tells whether the channels are swapped.
  if (ReadRegisters(kRegVariant, 2, b)) FChannelsSwapped = b[1] != 0;
  if (!ReadRegisters(kRegDeviceNumber, 2, b)) return {};
  return std::to_string(QvmWire::GetU32(b));
}

std::string TqvmDal1538::GetSoftVer() {
  std::array<std::uint8_t, 2> b{};
  if (!ReadRegisters(kRegSoftVersion, 1, b)) return {};
  char text[16];
  // The high byte is the major part and the low byte the minor part: bytes 2 and 7 give "02.07".
  // The widest result, "255.255", fits the buffer.
  std::snprintf(text, sizeof text, "%02d.%02d", b[0], b[1]);
  return text;
}

// --- live values -----------------------------------------------------------

float TqvmDal1538::ClbReadG(std::uint8_t Channel) {
  if (!QvmCoefficients::ValidChannel(Channel)) return 0.0f;
  return ReadFloat(Channel == 1 ? kRegG1 : kRegG2);
}

float TqvmDal1538::ClbReadGmax(std::uint8_t Channel) {
  if (!QvmCoefficients::ValidChannel(Channel)) return 0.0f;
  return ReadFloat(Channel == 1 ? kRegGmax1 : kRegGmax2);
}

std::uint16_t TqvmDal1538::SfrRegister(std::uint8_t Channel) const {
  // The channel counts as the first one when it is 1 and not swapped, or when it is 2 and swapped.
  // For example, channel 1 with swapped channels takes kRegSfr2, or kRegSfr1 under AltRegMapping.
  const bool first = (Channel == 1) != FChannelsSwapped;
  if (FAltRegMapping) return first ? kRegSfrAlt1 : kRegSfr1;
  return first ? kRegSfr1 : kRegSfr2;
}

float TqvmDal1538::ClbReadSFR(std::uint8_t Channel) {
  if (!QvmCoefficients::ValidChannel(Channel)) return 0.0f;
  std::array<std::uint8_t, 4> b{};
  if (!ReadRegisters(SfrRegister(Channel), 2, b)) return 0.0f;
  // The register pair holds a signed 32-bit count. Converting it to float rounds magnitudes above
  // 2^24.
  return static_cast<float>(QvmWire::GetI32(b));
}

// --- coefficients ----------------------------------------------------------

bool TqvmDal1538::ReadCoefficient(TTable Table, std::uint8_t Channel, std::uint8_t Index, float& Value) {
  if (!QvmCoefficients::ValidChannel(Channel) || !QvmCoefficients::ValidIndex(Index)) return false;
  std::array<std::uint8_t, 4> b{};
  // Index 0 is read as two registers too; only the first one counts.
  if (!ReadRegisters(kCoefRegisters[Row(Table)][Channel - 1][Index], 2, b)) {
    Value = 0.0f;
    return false;
  }
  if (Index == 0) {
    // Only the first register is used, as a signed value: 0xFFFF reads as -1.0.
    Value = static_cast<float>(static_cast<std::int16_t>(QvmWire::GetU16(std::span(b).first<2>())));
  } else {
    Value = QvmWire::GetFloat(b);
  }
  return true;
}

bool TqvmDal1538::WriteCoefficient(TTable Table, std::uint8_t Channel, std::uint8_t Index, float Value) {
  if (!QvmCoefficients::ValidChannel(Channel) || !QvmCoefficients::ValidIndex(Index)) return false;
  const std::uint16_t reg = kCoefRegisters[Row(Table)][Channel - 1][Index];
  if (Index == 0) {
    // Truncated toward zero; outside 16 bits only the low 16 bits go out.
    if (!std::isfinite(Value) || std::fabs(Value) >= kTruncationLimit) return false;
    const auto whole = static_cast<std::int64_t>(Value);
    std::array<std::uint8_t, 2> b{};
    // For example, -1.7 truncates to -1 and is sent as 0xFFFF. 70000 keeps only its low 16 bits,
    // 4464.
    QvmWire::PutU16(b, static_cast<std::uint16_t>(static_cast<std::uint64_t>(whole) & 0xFFFF));
    return WriteRegisters(reg, 1, b);
  }
  std::array<std::uint8_t, 4> b{};
  QvmWire::PutFloat(b, Value);
  return WriteRegisters(reg, 2, b);
}

bool TqvmDal1538::ClbReadK(std::uint8_t Channel, std::uint8_t Index, float& Value) {
  return ReadCoefficient(TTable::K, Channel, Index, Value);
}

bool TqvmDal1538::ClbReadObr(std::uint8_t Channel, std::uint8_t Index, float& Value) {
  return ReadCoefficient(TTable::Obr, Channel, Index, Value);
}

bool TqvmDal1538::ClbWriteK(std::uint8_t Channel, std::uint8_t Index, float Value) {
  return WriteCoefficient(TTable::K, Channel, Index, Value);
}

bool TqvmDal1538::ClbWriteObr(std::uint8_t Channel, std::uint8_t Index, float Value) {
  return WriteCoefficient(TTable::Obr, Channel, Index, Value);
}

void TqvmDal1538::ResetK() {
  FResetFailures = 0;
  // Channel 2 is reset only under AltRegMapping.
  const std::uint8_t channels = FAltRegMapping ? 2 : 1;
  for (std::uint8_t ch = 1; ch <= channels; ++ch) {
    for (std::uint8_t i = 0; i < QvmCoefficients::kIndexCount; ++i)
      if (!ClbWriteK(ch, i, kFactoryValues[i])) ++FResetFailures;
    // Obr 0 and 1 are K's registers, written above.
    for (std::uint8_t i = QvmCoefficients::kFirstOwnIndex; i < QvmCoefficients::kIndexCount; ++i)
      if (!ClbWriteObr(ch, i, kFactoryValues[i])) ++FResetFailures;
  }
}

// --- signature ---------------------------------------------------------------

bool TqvmDal1538::ClbWriteSignature() {
  if (!FSignature.Usable()) return false;
  if (FSignature.Written()) return true;
  // Reads the clock now; nothing goes on the line.
  FSignatureRecord = FSignature.Record();
  // This LastError is left from whichever exchange ran before this call.
  if (LastError() != qvmErrOk) return false;
  FSignature.SetWritten();
  return true;
}
