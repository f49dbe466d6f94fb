// What the tool relies on in the meters that speak the meter protocol: the
// identification texts it tells apart, the memory it reads and writes (address
// and size in each area), the layout of the clock registers and the commands
// a meter answers with one byte. Values are stored most significant byte
// first; floats are IEEE 754 single precision; dates and times packed BCD.
#pragma once

#include <cstdint>
#include <string_view>

namespace QvmZetMemory {

// --- identification texts (command 0x00 0x00), told apart by substring ------
inline constexpr std::string_view kModelZor340 = "ZOR-340";
inline constexpr std::string_view kModelZor360 = "ZOR-360";
inline constexpr std::string_view kModelDal33b = "DAL33B";
inline constexpr std::string_view kModelPik340 = "PIK-340";
inline constexpr std::string_view kModelDal = "DAL";  // meters with a coefficient block
inline constexpr std::string_view kModelDal350 = "DAL-350";
inline constexpr std::string_view kModelDal370 = "DAL-370";

// DeviceType values that DetectDevice gives for the model texts.
inline constexpr std::uint32_t kDeviceTypeUnknown = 0;
inline constexpr std::uint32_t kDeviceTypeZor340 = 1;
inline constexpr std::uint32_t kDeviceTypeDal350 = 3;
inline constexpr std::uint32_t kDeviceTypeDal370 = 5;

// --- two-byte-address memory (commands 0x0F 0x01 / 0x0F 0x81) ---------------
inline constexpr std::uint16_t kZor340CheckAddr = 32;        // read only as a check on a ZOR-340
inline constexpr std::uint8_t kZor340CheckSize = 16;
inline constexpr std::uint16_t kZor340DeviceNumberAddr = 124;
inline constexpr std::uint16_t kDeviceNumberAddr = 338;
inline constexpr std::uint8_t kDeviceNumberSize = 4;         // unsigned 32-bit
inline constexpr std::uint16_t kSoftwareCrcAddr = 1296;      // CRC-32 of the software, bit-inverted
inline constexpr std::uint8_t kSoftwareCrcSize = 4;

// Identification block: marker, device-type byte, two unused bytes, major and
// minor version, one unused byte, marker.
inline constexpr std::uint16_t kIdBlockAddr = 1300;
inline constexpr std::uint8_t kIdBlockSize = 8;
inline constexpr std::uint8_t kIdBlockStartMarker = 0x5A;
inline constexpr std::uint8_t kIdBlockEndMarker = 0xA5;
inline constexpr std::uint8_t kIdBlockStartPos = 0;
inline constexpr std::uint8_t kIdBlockTypePos = 1;
inline constexpr std::uint8_t kIdBlockMajorPos = 4;
inline constexpr std::uint8_t kIdBlockMinorPos = 5;
inline constexpr std::uint8_t kIdBlockEndPos = 7;

inline constexpr std::uint16_t kCoefficientBlockAddr = 1456;
inline constexpr std::uint8_t kCoefficientBlockSize = 16;
inline constexpr std::uint16_t kCalibrationStampAddr = 1496;
inline constexpr std::uint8_t kCalibrationStampSize = 8;
inline constexpr std::uint16_t kCalibrationTableAddr = 1504;  // with its 16-bit checksum
inline constexpr std::uint8_t kCalibrationTableSize = 146;
inline constexpr std::uint16_t kSignatureAddr = 2016;         // calibration signature record; also a check
inline constexpr std::uint8_t kSignatureSize = 16;

// --- clock memory (commands 0x0F 0x02 / 0x0F 0x82) --------------------------
// Registers 0 to 9 of an MC146818-compatible real-time clock.
inline constexpr std::uint8_t kClockRegistersAddr = 0;
inline constexpr std::uint8_t kClockRecordSize = 10;
inline constexpr std::uint8_t kClockSecondsPos = 0;     // BCD
inline constexpr std::uint8_t kClockMinutesPos = 2;     // BCD
inline constexpr std::uint8_t kClockHoursPos = 4;       // BCD, 0 to 23
inline constexpr std::uint8_t kClockDayOfWeekPos = 6;   // 1 = Sunday .. 7 = Saturday, not BCD
inline constexpr std::uint8_t kClockDayPos = 7;         // BCD
inline constexpr std::uint8_t kClockMonthPos = 8;       // BCD
inline constexpr std::uint8_t kClockYearPos = 9;        // year modulo 100, BCD
// (positions 1, 3 and 5 are the alarm registers, written 0)
inline constexpr std::uint8_t kClockCheckAddr = 128;    // read only as a check
inline constexpr std::uint8_t kClockCheckSize = 4;

// --- RAM (command 0x0C 0x01): live channel values, single precision ---------
inline constexpr std::uint16_t kRamSfrAddr[2] = {0, 4};    // SFR of channel 1, 2
inline constexpr std::uint16_t kRamGAddr[2] = {160, 164};  // G of channel 1, 2
inline constexpr std::uint8_t kRamValueSize = 4;

// --- commands answered with one data byte ------------------------------------
inline constexpr std::uint16_t kCmdFastResetK = 0x7777;
inline constexpr std::uint16_t kCmdResetDevK = 0x7778;

}  // namespace QvmZetMemory
