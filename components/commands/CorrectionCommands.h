// The correction commands of a DAL meter without widgets, over the meter
// protocol: the four correction coefficients (fk0 and fku of channels G1 and
// G2, 16 bytes at 1456) and the calibration stamp (8 bytes at 1496: markers
// DE and AD, writer number low byte first, a blank, year, month and day in
// packed BCD). Instruments whose identification text lacks "DAL" are refused
// with nothing else sent. The port is opened and closed by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "QvmClock.h"
#include "StatusLine.h"
#include "qvmZetMemory.h"

class TqvmZor360;

// The number the window writes into every stamp as the writer's.
inline constexpr std::uint16_t kWriterNumber = 9669;

// Field order: fk0 G1, fk0 G2, fku G1, fku G2 (the order of the block).
using TCorrection = std::array<double, 4>;
inline constexpr std::size_t kCorrectionCount = 4;
// The fields' ranges, start values and the steps they move by.
inline constexpr double kFk0Min = -0.1;
inline constexpr double kFk0Max = 0.1;
inline constexpr double kFk0Start = 0.0;
inline constexpr double kFkuMin = 0.9;
inline constexpr double kFkuMax = 1.1;
inline constexpr double kFkuStart = 1.0;
inline constexpr double kCorrectionIncrement = 0.001;
inline constexpr int kCorrectionDecimals = 4;
// Range of the field at position i (0..3).
double CorrectionMin(std::size_t i);
double CorrectionMax(std::size_t i);
// Each value as its field holds it: clamped into the field's range and
// rounded to the field's four decimals; not a number reads as the minimum.
TCorrection ClampCorrection(const TCorrection& values);

using TCoefficientBlock = std::array<std::uint8_t, QvmZetMemory::kCoefficientBlockSize>;
using TCalibrationStamp = std::array<std::uint8_t, QvmZetMemory::kCalibrationStampSize>;

// Each value rounded to single precision, most significant byte first.
TCoefficientBlock BuildCoefficientBlock(const TCorrection& values);
// The four singles of a stored block (not clamped).
TCorrection ParseCoefficientBlock(const TCoefficientBlock& block);
// The stamp of a writer on a date (year modulo 100).
TCalibrationStamp BuildCalibrationStamp(std::uint16_t writerNumber, const QvmClock::TLocalTime& date);
// Whether the stamp's start and end markers are in place.
bool StampMarked(const TCalibrationStamp& stamp);
// "9669 2024.12.05", or "Нет данных" when the markers are absent.
std::string StampText(const TCalibrationStamp& stamp);

// Прибор "<text>" не поддерживается. (the text decoded from code page 1251).
std::string UnsupportedText(const std::string& idText);

struct TCorrectionResult {
  TStatusLine Status;
  bool Supported = false;  // the identification text holds "DAL"
  bool AddressRefused = false;  // the address is above kQvmMaxNetAddr: nothing was sent
  bool Ok = false;         // the command's exchanges succeeded
  std::string IdText;      // as the instrument sent it (code page 1251)
  std::optional<TCorrection> Values;  // read: the stored values, not clamped
  std::optional<TCalibrationStamp> Stamp;
  std::uint32_t StampError = 0;        // write: LastError of the stamp write
  std::uint32_t CoefficientError = 0;  // write: LastError of the coefficient write; read: of the read
};

// Writes the stamp (dated now, through QvmClock) and then the block, after
// turning EWrite on (it stays on) and unlocking the memory. Success only when
// both writes succeeded. Progress hears "Запись данных ..." before the writes.
TCorrectionResult WriteCorrection(TqvmZor360& zor, std::uint8_t netAddr, std::uint16_t writerNumber,
                                  const TCorrection& values, const TProgress& progress = {});
// Reads the block. Progress hears "Чтение данных ..." before the read.
TCorrectionResult ReadCorrection(TqvmZor360& zor, std::uint8_t netAddr, const TProgress& progress = {});
// Reads the stamp. Status is the stamp text in black, or empty when the
// instrument is not supported or the read failed (the status line stays).
TCorrectionResult ReadStamp(TqvmZor360& zor, std::uint8_t netAddr);
