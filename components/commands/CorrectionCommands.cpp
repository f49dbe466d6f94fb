// The correction coefficients and the calibration stamp of a DAL meter.
#include "CorrectionCommands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <string_view>

#include "CommandAddress.h"
#include "QvmCp1251.h"
#include "QvmUtils.h"
#include "QvmWire.h"
#include "qvmZor360.h"

namespace {

namespace Mem = QvmZetMemory;

constexpr std::uint8_t kStampStart = 0xDE;
constexpr std::uint8_t kStampBlank = 0x20;
constexpr std::uint8_t kStampEnd = 0xAD;
// Byte positions in the eight-byte stamp; BuildCalibrationStamp writes them and StampMarked and
// StampText read them, so all three change together.
constexpr std::size_t kStampStartPos = 0, kStampWriterLowPos = 1, kStampWriterHighPos = 2, kStampBlankPos = 3,
                      kStampYearPos = 4, kStampMonthPos = 5, kStampDayPos = 6, kStampEndPos = 7;
constexpr std::size_t kSingleSize = 4;
constexpr double kDecimalScale = 10000.0;  // kCorrectionDecimals

constexpr const char* kStatusWriting = "Запись данных ...";
constexpr const char* kStatusWritten = "Данные записаны успешно";
constexpr const char* kNoStamp = "Нет данных";

// Searches the raw code page 1251 text as the instrument sent it, not a decoded one.
bool Supported(const std::string& idText) { return idText.find(Mem::kModelDal) != std::string::npos; }

// Identification and the check every command of this unit starts with.
bool Identify(TqvmZor360& zor, std::uint8_t netAddr, TCorrectionResult& r) {
  // A refused address leaves Status at its default and sends nothing, not even the identification
  // request.
  if (!SelectCommandAddress(zor, netAddr)) {
    r.AddressRefused = true;
    return false;
  }
  r.IdText = zor.GetDevID();
  r.Supported = Supported(r.IdText);
  // IdText is kept even when unsupported, so the caller can show what answered.
  if (!r.Supported) r.Status = {UnsupportedText(r.IdText), TStatusKind::Failure};
  return r.Supported;
}

}  // namespace

// Indices 0 and 1 are the fk0 fields and 2 and 3 the fku fields, following the block order.
double CorrectionMin(std::size_t i) { return i < 2 ? kFk0Min : kFkuMin; }
double CorrectionMax(std::size_t i) { return i < 2 ? kFk0Max : kFkuMax; }

TCorrection ClampCorrection(const TCorrection& values) {
  TCorrection out{};
  for (std::size_t i = 0; i < kCorrectionCount; ++i) {
    // Not a number reads as the field's minimum, as the field does.
    const double clamped =
        values[i] != values[i] ? CorrectionMin(i) : std::clamp(values[i], CorrectionMin(i), CorrectionMax(i));
    // Rounds half away from zero at the fourth decimal: 1.00004 gives 1.0 and -0.00005 gives
    // -0.0001, while 0.5 in an fk0 slot is first clamped to 0.1.
    out[i] = std::round(clamped * kDecimalScale) / kDecimalScale;
  }
  return out;
}

TCoefficientBlock BuildCoefficientBlock(const TCorrection& values) {
  TCoefficientBlock block{};
  for (std::size_t i = 0; i < kCorrectionCount; ++i) {
    // Value i fills bytes 4i..4i+3; the narrowing to float happens here, so the block holds
    // singles, not the doubles given.
    QvmWire::PutFloat(std::span(block).subspan(i * kSingleSize).first<kSingleSize>(), static_cast<float>(values[i]));
  }
  return block;
}

TCorrection ParseCoefficientBlock(const TCoefficientBlock& block) {
  TCorrection values{};
  for (std::size_t i = 0; i < kCorrectionCount; ++i) {
    // Mirrors BuildCoefficientBlock's layout, so slot i comes from bytes 4i..4i+3.
    values[i] = QvmWire::GetFloat(std::span(block).subspan(i * kSingleSize).first<kSingleSize>());
  }
  return values;
}

TCalibrationStamp BuildCalibrationStamp(std::uint16_t writerNumber, const QvmClock::TLocalTime& date) {
  TCalibrationStamp s{};
  s[kStampStartPos] = kStampStart;
  s[kStampWriterLowPos] = static_cast<std::uint8_t>(writerNumber & 0xFF);
  s[kStampWriterHighPos] = static_cast<std::uint8_t>(writerNumber >> 8);
  s[kStampBlankPos] = kStampBlank;
  // Adding 100 before the second modulo keeps a negative year in 0..99; 2024 gives 24, stored as
  // BCD 0x24.
  s[kStampYearPos] = QvmUtils::ByteToBcd(static_cast<std::uint8_t>(((date.Year % 100) + 100) % 100));
  // Month and day are clamped separately into 1..12 and 1..31, so a month of 0 becomes 1 and 13
  // becomes 12.
  s[kStampMonthPos] = QvmUtils::ByteToBcd(static_cast<std::uint8_t>(std::clamp(date.Month, 1, 12)));
  s[kStampDayPos] = QvmUtils::ByteToBcd(static_cast<std::uint8_t>(std::clamp(date.Day, 1, 31)));
  s[kStampEndPos] = kStampEnd;
  return s;
}

bool StampMarked(const TCalibrationStamp& s) {
  return s[kStampStartPos] == kStampStart && s[kStampEndPos] == kStampEnd;
}

std::string StampText(const TCalibrationStamp& s) {
  if (!StampMarked(s)) return kNoStamp;
  char text[32];
  // The writer number is rebuilt low byte first and padded to four digits; the BCD bytes print
  // through %X, so 0x24 reads as 24. Bytes C5 25 give writer 9669.
  std::snprintf(text, sizeof text, "%.4d 20%.2X.%.2X.%.2X", s[kStampWriterLowPos] + 256 * s[kStampWriterHighPos],
                static_cast<unsigned>(s[kStampYearPos]), static_cast<unsigned>(s[kStampMonthPos]),
                static_cast<unsigned>(s[kStampDayPos]));
  return text;
}

std::string UnsupportedText(const std::string& idText) {
  return "Прибор \"" + QvmCp1251::ToUtf8(idText) + "\" не поддерживается.";
}

TCorrectionResult WriteCorrection(TqvmZor360& zor, std::uint8_t netAddr, std::uint16_t writerNumber,
                                  const TCorrection& values, const TProgress& progress) {
  TCorrectionResult r;
  const TCoefficientBlock block = BuildCoefficientBlock(values);
  if (!Identify(zor, netAddr, r)) return r;
  if (progress) progress({kStatusWriting, TStatusKind::Progress});
  const TCalibrationStamp stamp = BuildCalibrationStamp(writerNumber, QvmClock::Now());
  r.Stamp = stamp;
  zor.SetEWrite(true);
  zor.UnlockWrite();
  // The block write is attempted even when the stamp write failed; each LastError is kept on its
  // own so the caller can tell which one failed.
  zor.WriteRtc2kP(Mem::kCalibrationStampAddr, stamp.data(), Mem::kCalibrationStampSize);
  r.StampError = zor.LastError();
  zor.WriteRtc2kP(Mem::kCoefficientBlockAddr, block.data(), Mem::kCoefficientBlockSize);
  r.CoefficientError = zor.LastError();
  // A stamp that never reached the meter fails the command as well.
  r.Ok = r.StampError == 0 && r.CoefficientError == 0;
  // Either failure shows the same timeout text; StampError and CoefficientError tell them apart.
  r.Status = r.Ok ? TStatusLine{kStatusWritten, TStatusKind::Success} : TStatusLine{kStatusTimeout, TStatusKind::Failure};
  return r;
}

TCorrectionResult ReadCorrection(TqvmZor360& zor, std::uint8_t netAddr, const TProgress& progress) {
  TCorrectionResult r;
  if (!Identify(zor, netAddr, r)) return r;
  if (progress) progress({kStatusReading, TStatusKind::Progress});
  TCoefficientBlock block{};
  // The block is zeroed first, so a failed read leaves zeros behind, but Values is set only on
  // success.
  zor.ReadRtc2kP(Mem::kCoefficientBlockAddr, block.data(), Mem::kCoefficientBlockSize);
  r.CoefficientError = zor.LastError();
  r.Ok = r.CoefficientError == 0;
  if (!r.Ok) {
    r.Status = {kStatusTimeout, TStatusKind::Failure};
    return r;
  }
  r.Status = {kStatusReadOk, TStatusKind::Success};
  r.Values = ParseCoefficientBlock(block);
  return r;
}

TCorrectionResult ReadStamp(TqvmZor360& zor, std::uint8_t netAddr) {
  TCorrectionResult r;
  if (!Identify(zor, netAddr, r)) {
    // Unlike the other commands of this unit, an unsupported instrument leaves no failure text
    // here.
    r.Status = {};  // the status line stays as it was
    return r;
  }
  TCalibrationStamp stamp{};
  zor.ReadRtc2kP(Mem::kCalibrationStampAddr, stamp.data(), Mem::kCalibrationStampSize);
  // The stamp read's LastError lands in CoefficientError; StampError stays 0.
  r.CoefficientError = zor.LastError();
  r.Ok = r.CoefficientError == 0;
  if (r.Ok) {
    r.Stamp = stamp;
    // A stamp without its markers still counts as Ok; its status is then "Нет данных" through
    // StampText.
    r.Status = {StampText(stamp), TStatusKind::Progress};
  }
  return r;
}
