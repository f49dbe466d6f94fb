// Driver of the meter family that speaks the maker's meter protocol: device
// number, live channel values (G, SFR), the flow-channel calibration table
// (read value by value, written by read-modify-write of the whole table with
// its checksum), the calibration signature record written once per run after
// a calibration write, and three reset commands. Every operation runs on the
// caller's thread through the master's reads and writes, with their port
// rule, their EWrite gating and their LastError codes.
//
// The calibration table's layout has its one home in QvmZorTable below.
//
// An invalid channel (not 1 or 2) or index (above 9) is refused before any
// exchange and leaves LastError as it was.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qvmCalibrationSignature.h"
#include "qvmCoefficients.h"
#include "qvmZetMemory.h"
#include "qvmZetProtocol.h"

// The meter's calibration table, 146 bytes at 1504 of the two-byte-address
// memory: the block of channel 1, that of channel 2, and a 16-bit checksum,
// the bitwise NOT of the sum of the bytes before it, most significant byte
// first. A block holds 18 singles: value 0 and value 1 (K and Obr index 0 and
// 1 alike), Obr 2..9 from 8, K 2..9 from 40. The value addresses, the block
// order of ClbWriteAll and the calibration's write derive from this.
namespace QvmZorTable {

inline constexpr std::uint16_t kAddr = QvmZetMemory::kCalibrationTableAddr;
inline constexpr std::size_t kSize = QvmZetMemory::kCalibrationTableSize;
inline constexpr std::size_t kValueSize = 4;  // a single, most significant byte first
inline constexpr std::size_t kBlockSize = QvmCoefficients::kValuesPerChannel * kValueSize;
inline constexpr std::size_t kObrOwnPos = QvmCoefficients::kFirstOwnIndex * kValueSize;
inline constexpr std::size_t kKOwnPos =
    kObrOwnPos + (QvmCoefficients::kIndexCount - QvmCoefficients::kFirstOwnIndex) * kValueSize;
inline constexpr std::size_t kChecksumPos = QvmCoefficients::kChannelCount * kBlockSize;

// Offset of a value in the table; Channel 1..2 and Index 0..9.
constexpr std::size_t ValueOffset(QvmCoefficients::TTable Table, std::uint8_t Channel, std::uint8_t Index) {
  const std::size_t block = kBlockSize * (Channel - 1u);
  if (Index < QvmCoefficients::kFirstOwnIndex) return block + kValueSize * Index;
  const std::size_t own = Table == QvmCoefficients::TTable::K ? kKOwnPos : kObrOwnPos;
  return block + own + kValueSize * (Index - QvmCoefficients::kFirstOwnIndex);
}

// One channel's block in block order: value 0, value 1, Obr 2..9, K 2..9.
using TBlockValues = std::array<float, QvmCoefficients::kValuesPerChannel>;
using TIndexValues = std::array<float, QvmCoefficients::kIndexCount>;
// A channel's values by index in block order (values 0 and 1 from K).
constexpr TBlockValues BlockValues(const TIndexValues& K, const TIndexValues& Obr) {
  TBlockValues block{};
  for (std::uint8_t i = 0; i < QvmCoefficients::kIndexCount; ++i) {
    block[ValueOffset(QvmCoefficients::TTable::Obr, 1, i) / kValueSize] = Obr[i];
    block[ValueOffset(QvmCoefficients::TTable::K, 1, i) / kValueSize] = K[i];
  }
  return block;
}

// Addresses of the values, row = index, column = channel.
using TAddressTable =
    std::array<std::array<std::uint16_t, QvmCoefficients::kChannelCount>, QvmCoefficients::kIndexCount>;
constexpr TAddressTable AddressTable(QvmCoefficients::TTable Table) {
  TAddressTable t{};
  for (std::uint8_t i = 0; i < QvmCoefficients::kIndexCount; ++i)
    for (std::uint8_t ch = 1; ch <= QvmCoefficients::kChannelCount; ++ch)
      t[i][ch - 1] = static_cast<std::uint16_t>(kAddr + ValueOffset(Table, ch, i));
  return t;
}

// The layout adds up: the checksum closes the table, and the addresses are
// those the meter's memory map lists.
static_assert(kBlockSize == 72 && kChecksumPos == 144 && kSize == kChecksumPos + 2);
static_assert(AddressTable(QvmCoefficients::TTable::K)[2][0] == 1544 &&
              AddressTable(QvmCoefficients::TTable::K)[9][1] == 1644 &&
              AddressTable(QvmCoefficients::TTable::Obr)[2][0] == 1512 &&
              AddressTable(QvmCoefficients::TTable::Obr)[9][0] == 1540 &&
              AddressTable(QvmCoefficients::TTable::Obr)[1][1] == 1580);

}  // namespace QvmZorTable

class TqvmZor360 : public TqvmZetProtocol {
 public:
  static constexpr std::uint16_t kTableAddr = QvmZorTable::kAddr;
  static constexpr std::size_t kTableSize = QvmZorTable::kSize;
  static constexpr std::size_t kBlockSize = QvmZorTable::kBlockSize;
  static constexpr std::size_t kChecksumPos = QvmZorTable::kChecksumPos;
  static constexpr std::size_t kPieceSize = 8;         // the table goes back in 8-byte pieces...
  static constexpr std::size_t kLastPieceLimit = 64;   // ...and the rest at once when no more than this remains
  using TTableImage = std::array<std::uint8_t, kTableSize>;
  using TBlockValues = QvmZorTable::TBlockValues;
  using TAddressTable = QvmZorTable::TAddressTable;
  static constexpr TAddressTable kAddrK = QvmZorTable::AddressTable(QvmCoefficients::TTable::K);
  static constexpr TAddressTable kAddrObr = QvmZorTable::AddressTable(QvmCoefficients::TTable::Obr);
  // Factory values by index: 0.0, 1.0, then the common list.
  static const std::array<float, QvmCoefficients::kIndexCount> kFactoryValues;

  TqvmZor360();
  ~TqvmZor360() override;

  // The kept eight characters, or empty. Assigning sets EWrite by the rule of
  // TqvmCalibrationSignature::Assign ("0000" in characters 5 to 8 forbids
  // writing); a text shorter than eight characters leaves it as it was.
  const std::string& Signature() const { return FSignature.Text(); }
  void SetSignature(std::string_view Value);
  // The next calibration write writes the signature record again; the text stays.
  void ClearSignature() { FSignature.ClearWritten(); }
  // Whether the record has been written in this run (since the last ClearSignature).
  bool SignatureWritten() const { return FSignature.Written(); }

  // The unsigned 32-bit number at 338 in decimal; empty on failure.
  std::string GetDeviceNumber();

  // Live values from RAM; 0.0 on failure or an invalid channel.
  float ClbReadG(std::uint8_t Channel);
  float ClbReadSFR(std::uint8_t Channel);

  // One value, read on its own (the table's checksum is not examined). On a
  // failed read Value becomes 0.0; on an invalid channel or index it is untouched.
  bool ClbReadK(std::uint8_t Channel, std::uint8_t Index, float& Value);
  bool ClbReadObr(std::uint8_t Channel, std::uint8_t Index, float& Value);

  // Read-modify-write of the whole table: one 146-byte read, the value(s)
  // stored, a fresh checksum, the table written back in eleven 8-byte pieces
  // and one of 58, then the signature record (whose outcome does not count:
  // LastError is 0 once the table is written; SignatureWritten tells).
  // False at the first failure, with its code; pieces already written stay
  // written and the meter's checksum is stale until a complete write.
  bool ClbWriteK(std::uint8_t Channel, std::uint8_t Index, float Value);
  bool ClbWriteObr(std::uint8_t Channel, std::uint8_t Index, float Value);
  bool ClbWriteAll(std::uint8_t Channel, const TBlockValues& Values);

  // The 16-byte record at 2016: the signature and the local time. False when
  // the signature is unset or shorter than eight characters, or the write
  // failed; True without an exchange while the record counts as written
  // (once per run, until ClearSignature). A write that EWrite suppressed counts.
  bool ClbWriteSignature();

  // Writes the factory values of every index of both tables and channels:
  // 36 table cycles. The result is the last write's; a failed write does not
  // stop the sequence. ResetFailures() counts the writes that failed.
  bool ResetK();
  int ResetFailures() const { return FResetFailures; }
  // The meter's own factory reset (0x77 0x77), and the device reset (0x77
  // 0x78): one more try only when the first one failed. The meter's answer
  // byte, or 255.
  std::uint8_t FastResetK();
  std::uint8_t ResetDevK();

  // The whole table in one read. True when it was read (LastError 0),
  // whatever its checksum says.
  bool ClbReadTable(TTableImage& Image);

  // --- the table image --------------------------------------------------------
  // Bitwise NOT of the 16-bit sum of bytes 0..143.
  static std::uint16_t TableChecksum(const TTableImage& Image);
  // The checksum stored in the image (bytes 144, 145).
  static std::uint16_t StoredChecksum(const TTableImage& Image);
  static void PutChecksum(TTableImage& Image);
  // Offset of a value in the image; Channel 1..2 and Index 0..9.
  static constexpr std::size_t ValueOffset(QvmCoefficients::TTable Table, std::uint8_t Channel, std::uint8_t Index) {
    return QvmZorTable::ValueOffset(Table, Channel, Index);
  }
  static float ImageValue(const TTableImage& Image, QvmCoefficients::TTable Table, std::uint8_t Channel,
                          std::uint8_t Index);

 private:
  bool ReadValue(const TAddressTable& Addresses, std::uint8_t Channel, std::uint8_t Index, float& Value);
  bool WriteValue(QvmCoefficients::TTable Table, std::uint8_t Channel, std::uint8_t Index, float Value);
  // Steps after the image has been changed: checksum, pieces, signature.
  bool WriteTable(TTableImage& Image);
  float ReadRamValue(const std::uint16_t (&Addresses)[QvmCoefficients::kChannelCount], std::uint8_t Channel);
  std::uint8_t SendTwice(std::uint16_t Command);

  TqvmCalibrationSignature FSignature;
  int FResetFailures = 0;
};
