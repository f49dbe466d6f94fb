// The calibration backup file: one small JSON object with the family, the
// device number, the local time the calibration was read and every
// coefficient of both channels:
//   {"format": "modbus-test calibration", "version": 1, "family": "dal",
//    "device": "123456", "date": "2024-03-09 23:59:07",
//    "channels": [{"channel": 1, "K": [10 values], "Obr": [10 values]},
//                 {"channel": 2, "K": [...], "Obr": [...]}]}
// A meter's file also holds the table's checksum as it was read
// ("checksum": {"stored": "1A2B", "computed": "1A2B"}), for information.
// Values are the shortest decimals that read back as the same singles; one
// that is no finite number is the string "nan", "inf" or "-inf". Reading
// refuses anything else with a message that names the place.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "QvmCalibration.h"

namespace QvmCalibrationFile {

inline constexpr std::string_view kFormat = "modbus-test calibration";
inline constexpr int kVersion = 1;
// A backup is about 1 KB; a larger file is not one.
inline constexpr std::size_t kMaxFileSize = 64 * 1024;

std::string ToJson(const TCalibration& Calibration);

// Both channels must be present, each once. None when the text is no
// backup; then Error (when given) says why.
std::optional<TCalibration> FromJson(std::string_view Text, std::string* Error = nullptr);

// Writes the file through a temporary file beside it, renamed into place, so
// that an earlier backup is never left half overwritten. False with a message.
bool Save(const std::string& Path, const TCalibration& Calibration, std::string* Error = nullptr);
std::optional<TCalibration> Load(const std::string& Path, std::string* Error = nullptr);

}  // namespace QvmCalibrationFile
