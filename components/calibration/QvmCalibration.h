// The complete calibration of an instrument of either family, as a service
// engineer handles it before touching one: read both channels' K and Obr
// tables through the instrument's driver, check that a calibration can be
// written as it stands, write it, and compare two calibrations value by value.
// For the meter the tables come from one read of the whole calibration table,
// whose stored checksum is reported beside the values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qvmCoefficients.h"

class TqvmDal1538;
class TqvmZor360;

enum class TCalibrationFamily { Dal, Zor };

// "dal" or "zor", as commands and files name the families.
const char* CalibrationFamilyName(TCalibrationFamily Family);

// One channel's tables by index. Index 0 and 1 are the same values in both.
struct TChannelCalibration {
  std::array<float, QvmCoefficients::kIndexCount> K{};
  std::array<float, QvmCoefficients::kIndexCount> Obr{};

  float Value(QvmCoefficients::TTable Table, std::uint8_t Index) const {
    return Table == QvmCoefficients::TTable::K ? K[Index] : Obr[Index];
  }
};

struct TCalibration {
  TCalibrationFamily Family = TCalibrationFamily::Dal;
  std::string DeviceNumber;  // decimal; may be empty for a table read alone
  std::string Date;          // local time when read: "2024-03-09 23:59:07"
  // Channels 1 and 2; a read of one channel leaves the other out.
  std::array<std::optional<TChannelCalibration>, QvmCoefficients::kChannelCount> Channels;
  // Meter only: the checksum the table holds and the one its bytes give.
  std::optional<std::uint16_t> StoredChecksum;
  std::optional<std::uint16_t> ComputedChecksum;

  bool ChecksumOk() const { return StoredChecksum && ComputedChecksum && *StoredChecksum == *ComputedChecksum; }
};

// What a failed step leaves for the user: the driver's code and a line.
struct TCalibrationError {
  std::uint32_t Code = 0;
  std::string Message;
};

// Reads the tables of Channel (1 or 2), or of both with Channel 0, stamping
// Date; DeviceNumber is left as it is. Dal: K 0..9 and Obr 2..9 value by value
// (18 reads a channel); Zor: the whole table in one read, whatever its
// checksum says. False with the failing read's code and what it was reading.
bool ReadCalibrationTables(TqvmDal1538& Dal, std::uint8_t Channel, TCalibration& Out, TCalibrationError& Error);
bool ReadCalibrationTables(TqvmZor360& Zor, std::uint8_t Channel, TCalibration& Out, TCalibrationError& Error);

// Problems that keep Calibration from being written as it stands, one line
// each; empty when there are none: another family than the instrument's, K
// and Obr of index 0 or 1 that differ (they are the same cell), a Dal index 0
// that is no whole number within -32768..32767.
std::vector<std::string> CheckCalibration(const TCalibration& Calibration, TCalibrationFamily Instrument);

// Writes every value of the channels present. Dal: K 0..9 and Obr 2..9, one
// write each; Zor: one write of the whole channel block. Stops at the first
// failed write: False with its code and what it was writing. Check first.
bool WriteCalibrationTables(TqvmDal1538& Dal, const TCalibration& Calibration, TCalibrationError& Error);
bool WriteCalibrationTables(TqvmZor360& Zor, const TCalibration& Calibration, TCalibrationError& Error);

// A value that differs between two calibrations (bit for bit), for a channel
// present in both. Obr 0 and 1 are not listed apart from K 0 and 1.
struct TCalibrationDifference {
  std::uint8_t Channel = 1;
  QvmCoefficients::TTable Table = QvmCoefficients::TTable::K;
  std::uint8_t Index = 0;
  float Expected = 0.0f;
  float Actual = 0.0f;
};
std::vector<TCalibrationDifference> CompareCalibrations(const TCalibration& Expected, const TCalibration& Actual);

// "channel 1 K 3" / "channel 2 Obr 9".
std::string CoefficientName(std::uint8_t Channel, QvmCoefficients::TTable Table, std::uint8_t Index);

// The local time (QvmClock) as a calibration's Date.
std::string CalibrationDateNow();
