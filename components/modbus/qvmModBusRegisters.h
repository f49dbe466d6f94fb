// Holding registers of the Modbus instruments that this system relies on,
// as register addresses in decimal (as sent in the request). Multi-register
// values are big-endian: the lower-numbered register holds the high half, and
// each register travels high byte first. Floats are IEEE 754 single.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qvmModBusRegisters {

// Identification texts (function 17) told apart by substring, tested in this
// order: "TDAL" is contained in "TDAL2" and "TDALR".
inline constexpr std::string_view kModelDal1538 = "DAL-15.38";
inline constexpr std::string_view kModelPik = "PIK";
inline constexpr std::string_view kModelTdal2 = "TDAL2";
inline constexpr std::string_view kModelTdalR = "TDALR";
inline constexpr std::string_view kModelTdal = "TDAL";

// Channel readings (2 registers each, single): G and Gmax of channels 1 and 2.
inline constexpr std::uint16_t kRegG1 = 0;
inline constexpr std::uint16_t kRegG2 = 2;
inline constexpr std::uint16_t kRegGmax1 = 299;
inline constexpr std::uint16_t kRegGmax2 = 301;

// SFR values (2 registers each, signed 32-bit). Plain mapping: channel 1 at
// 107, channel 2 at 105. Alternative mapping: channel 1 at 97, channel 2 at 107.
inline constexpr std::uint16_t kRegSfrAlt1 = 97;
inline constexpr std::uint16_t kRegSfr2 = 105;
inline constexpr std::uint16_t kRegSfr1 = 107;

// Device number (2 registers, unsigned 32-bit).
inline constexpr std::uint16_t kRegDeviceNumber = 315;
// Software version (1 register): high byte major, low byte minor.
inline constexpr std::uint16_t kRegSoftVersion = 318;
// Variant and channel order (2 registers are read): high byte of 320 non-zero
// for the second variant of a TDAL2 instrument; low byte of 320 non-zero when
// channels 1 and 2 are swapped.
inline constexpr std::uint16_t kRegVariant = 320;

// Calibration coefficients, by index 0..9. Index 0 is a signed 16-bit integer
// in one register (read as two, the first used); indexes 1..9 are singles in
// two registers. Indexes 0 and 1 are the same registers in both tables.
inline constexpr std::size_t kCoefCount = 10;
using TCoefRegisters = std::array<std::uint16_t, kCoefCount>;
inline constexpr TCoefRegisters kRegK1 = {370, 371, 352, 350, 348, 346, 344, 342, 340, 338};
inline constexpr TCoefRegisters kRegK2 = {290, 291, 203, 201, 199, 197, 195, 193, 191, 189};
inline constexpr TCoefRegisters kRegObr1 = {370, 371, 368, 366, 364, 362, 360, 358, 356, 354};
inline constexpr TCoefRegisters kRegObr2 = {290, 291, 227, 225, 223, 221, 219, 217, 215, 213};

// Dosing controller (1 register each).
// Dose in tenths of a litre, read with function 3, written with function 6.
inline constexpr std::uint16_t kRegDose = 2201;
// The largest dose the register holds: 65535 tenths.
inline constexpr std::uint16_t kMaxDoseTenths = 65535;
inline constexpr double kMaxDoseLitres = kMaxDoseTenths / 10.0;
// State when read, command when written (function 6).
inline constexpr std::uint16_t kRegDoseState = 2202;
// Writing 1 (function 6) resets the controller.
inline constexpr std::uint16_t kRegDoseReset = 2203;

// Values of the dosing state register.
inline constexpr std::uint16_t kDoseStopped = 0;
inline constexpr std::uint16_t kDoseRunning = 1;
inline constexpr std::uint16_t kDosePaused = 2;
// Commands written to the dosing state register.
inline constexpr std::uint16_t kDoseCmdStop = 0;
inline constexpr std::uint16_t kDoseCmdStart = 1;
inline constexpr std::uint16_t kDoseCmdPause = 2;
// Value written to the reset register.
inline constexpr std::uint16_t kDoseCmdReset = 1;

// Archive (function 65): one block of QvmModbus::kArchiveBlockSize data bytes
// per request; the window asks for quantity 1.
inline constexpr std::uint16_t kArchiveQuantity = 1;

}  // namespace qvmModBusRegisters
