/*
 * Drives one meter model through the master's memory reads and writes: live values come from RAM
 * and single coefficients from the two-byte-address memory. Every coefficient change reads the
 * whole calibration table into a TTableImage, patches four-byte cells found by ValueOffset,
 * recomputes the checksum and writes the image back in pieces. It then writes the signature
 * record, which FSignature tracks once per run.
 */
#include "qvmZor360.h"

#include "QvmWire.h"

using QvmCoefficients::TTable;

namespace {

constexpr std::size_t kValueSize = QvmZorTable::kValueSize;

std::span<std::uint8_t, 4> Cell(TqvmZor360::TTableImage& image, std::size_t offset) {
  return std::span(image).subspan(offset).first<4>();
}
std::span<const std::uint8_t, 4> Cell(const TqvmZor360::TTableImage& image, std::size_t offset) {
  return std::span(image).subspan(offset).first<4>();
}

}  // namespace

// Built once at static initialization: 0.0 and 1.0 for indices 0 and 1, then kFactoryOwnValues in
// order from kFirstOwnIndex, so ResetK writes one value per index to both tables.
const std::array<float, QvmCoefficients::kIndexCount> TqvmZor360::kFactoryValues = [] {
  std::array<float, QvmCoefficients::kIndexCount> v{};
  v[0] = 0.0f;
  v[1] = 1.0f;
  for (std::size_t k = 0; k < QvmCoefficients::kFactoryOwnValues.size(); ++k)
    v[QvmCoefficients::kFirstOwnIndex + k] = QvmCoefficients::kFactoryOwnValues[k];
  return v;
}();

TqvmZor360::TqvmZor360() = default;
TqvmZor360::~TqvmZor360() = default;

void TqvmZor360::SetSignature(std::string_view Value) {
  // Assign yields a value only for text it accepts; otherwise EWrite keeps its setting.
  if (const auto allowed = FSignature.Assign(Value)) SetEWrite(*allowed);
}

std::string TqvmZor360::GetDeviceNumber() {
  std::array<std::uint8_t, QvmZetMemory::kDeviceNumberSize> b{};
  // Four bytes read as one unsigned 32-bit number and printed in decimal; a failed read gives an
  // empty string.
  if (!ReadRtc2k(QvmZetMemory::kDeviceNumberAddr, b, QvmZetMemory::kDeviceNumberSize)) return {};
  return std::to_string(QvmWire::GetU32(b));
}

// --- live values -----------------------------------------------------------

float TqvmZor360::ReadRamValue(const std::uint16_t (&Addresses)[QvmCoefficients::kChannelCount],
                               std::uint8_t Channel) {
  if (!QvmCoefficients::ValidChannel(Channel)) return 0.0f;
  std::array<std::uint8_t, QvmZetMemory::kRamValueSize> b{};
  // Channels count from 1, so Addresses[0] belongs to channel 1.
  if (!ReadRAM(Addresses[Channel - 1], b, QvmZetMemory::kRamValueSize)) return 0.0f;
  return QvmWire::GetFloat(b);
}

float TqvmZor360::ClbReadG(std::uint8_t Channel) { return ReadRamValue(QvmZetMemory::kRamGAddr, Channel); }

float TqvmZor360::ClbReadSFR(std::uint8_t Channel) { return ReadRamValue(QvmZetMemory::kRamSfrAddr, Channel); }

// --- the table image -----------------------------------------------------------

std::uint16_t TqvmZor360::TableChecksum(const TTableImage& Image) {
  std::uint16_t sum = 0;
  // The 16-bit sum wraps and stops before kChecksumPos, so the stored checksum never counts
  // itself.
  for (std::size_t k = 0; k < kChecksumPos; ++k) sum = static_cast<std::uint16_t>(sum + Image[k]);
  return static_cast<std::uint16_t>(~sum);
}

std::uint16_t TqvmZor360::StoredChecksum(const TTableImage& Image) {
  return QvmWire::GetU16(std::span(Image).subspan<kChecksumPos, 2>());
}

void TqvmZor360::PutChecksum(TTableImage& Image) {
  QvmWire::PutU16(std::span(Image).subspan<kChecksumPos, 2>(), TableChecksum(Image));
}

float TqvmZor360::ImageValue(const TTableImage& Image, TTable Table, std::uint8_t Channel, std::uint8_t Index) {
  return QvmWire::GetFloat(Cell(Image, ValueOffset(Table, Channel, Index)));
}

// --- coefficients ----------------------------------------------------------

bool TqvmZor360::ReadValue(const TAddressTable& Addresses, std::uint8_t Channel, std::uint8_t Index,
                           float& Value) {
  if (!QvmCoefficients::ValidChannel(Channel) || !QvmCoefficients::ValidIndex(Index)) return false;
  std::array<std::uint8_t, kValueSize> b{};
  // Row is index and column is channel: K of channel 1, index 2 is read at kAddrK[2][0], which is
  // 1544.
  if (!ReadRtc2k(Addresses[Index][Channel - 1], b, kValueSize)) {
    Value = 0.0f;
    return false;
  }
  Value = QvmWire::GetFloat(b);
  return true;
}

bool TqvmZor360::ClbReadK(std::uint8_t Channel, std::uint8_t Index, float& Value) {
  return ReadValue(kAddrK, Channel, Index, Value);
}

bool TqvmZor360::ClbReadObr(std::uint8_t Channel, std::uint8_t Index, float& Value) {
  return ReadValue(kAddrObr, Channel, Index, Value);
}

bool TqvmZor360::ClbReadTable(TTableImage& Image) {
  return ReadRtc2kP(kTableAddr, Image.data(), static_cast<std::uint8_t>(kTableSize));
}

bool TqvmZor360::WriteValue(TTable Table, std::uint8_t Channel, std::uint8_t Index, float Value) {
  if (!QvmCoefficients::ValidChannel(Channel) || !QvmCoefficients::ValidIndex(Index)) return false;
  TTableImage image{};
  // Reading first keeps every other value as the meter held it; a failed read returns with nothing
  // written.
  if (!ClbReadTable(image)) return false;
  QvmWire::PutFloat(Cell(image, ValueOffset(Table, Channel, Index)), Value);
  return WriteTable(image);
}

bool TqvmZor360::ClbWriteK(std::uint8_t Channel, std::uint8_t Index, float Value) {
  return WriteValue(TTable::K, Channel, Index, Value);
}

bool TqvmZor360::ClbWriteObr(std::uint8_t Channel, std::uint8_t Index, float Value) {
  return WriteValue(TTable::Obr, Channel, Index, Value);
}

bool TqvmZor360::ClbWriteAll(std::uint8_t Channel, const TBlockValues& Values) {
  if (!QvmCoefficients::ValidChannel(Channel)) return false;
  TTableImage image{};
  if (!ClbReadTable(image)) return false;
  // Values go consecutively from the block start: on channel 2 the block starts at 72 and value 17
  // lands at 140, ending at the checksum's 144.
  const std::size_t block = kBlockSize * (Channel - 1u);
  for (std::size_t k = 0; k < Values.size(); ++k) QvmWire::PutFloat(Cell(image, block + kValueSize * k), Values[k]);
  return WriteTable(image);
}

bool TqvmZor360::WriteTable(TTableImage& Image) {
  // The checksum goes in first, so the last piece carries it along with the bytes it covers.
  PutChecksum(Image);
  std::size_t done = 0;
  while (done < kTableSize) {
    const std::size_t left = kTableSize - done;
    // Pieces are 8 bytes while more than kLastPieceLimit remain: after eleven of them done is 88,
    // and the last 58 bytes go at once.
    const std::size_t piece = left > kLastPieceLimit ? kPieceSize : left;
    if (!WriteRtc2kP(static_cast<std::uint16_t>(kTableAddr + done), Image.data() + done,
                     static_cast<std::uint8_t>(piece)))
      return false;
    done += piece;
  }
  ClbWriteSignature();
  // The record's outcome does not count: the table was written.
  SetLastError(qvmErrOk);
  return true;
}

// --- signature ---------------------------------------------------------------

bool TqvmZor360::ClbWriteSignature() {
  if (!FSignature.Usable()) return false;
  if (FSignature.Written()) return true;
  const TqvmCalibrationSignature::TRecord record = FSignature.Record();
  if (!WriteRtc2k(QvmZetMemory::kSignatureAddr, record, QvmZetMemory::kSignatureSize)) return false;
  // Set after any successful WriteRtc2k, including one skipped because EWrite is off, so later
  // writes in the run skip the record.
  FSignature.SetWritten();
  return true;
}

// --- resets --------------------------------------------------------------------

bool TqvmZor360::ResetK() {
  FResetFailures = 0;
  bool last = true;
  auto write = [&](bool ok) {
    last = ok;
    if (!ok) ++FResetFailures;
  };
  // Own indices come first, in both tables and channels, then the shared indices below
  // kFirstOwnIndex through K alone: 8 × 4 + 2 × 2 = 36 full-table cycles.
  for (std::uint8_t i = QvmCoefficients::kFirstOwnIndex; i < QvmCoefficients::kIndexCount; ++i) {
    const float v = kFactoryValues[i];
    write(ClbWriteK(1, i, v));
    write(ClbWriteK(2, i, v));
    write(ClbWriteObr(1, i, v));
    write(ClbWriteObr(2, i, v));
  }
  for (std::uint8_t i = 0; i < QvmCoefficients::kFirstOwnIndex; ++i) {
    write(ClbWriteK(1, i, kFactoryValues[i]));
    write(ClbWriteK(2, i, kFactoryValues[i]));
  }
  return last;
}

std::uint8_t TqvmZor360::SendTwice(std::uint16_t Command) {
  const std::uint8_t answer = SendCmd(Command);
  // Retries only on an error code; a reply of the wrong length keeps the code 0, so 255 comes back
  // without a second send.
  if (LastError() == qvmErrOk) return answer;
  return SendCmd(Command);
}

std::uint8_t TqvmZor360::FastResetK() { return SendTwice(QvmZetMemory::kCmdFastResetK); }

std::uint8_t TqvmZor360::ResetDevK() { return SendTwice(QvmZetMemory::kCmdResetDevK); }
