// The window's Modbus commands without widgets: each runner takes the Modbus
// component (port already open), the instrument's address and the command's
// inputs, runs the exchange and returns exactly what the data log shows and
// what the request field shows. The window and the command-line tool both call
// these, so both show the same lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CommandOutcome.h"
#include "IntegratorTable.h"
#include "qvmModBusRegisters.h"
#include "qvmProtocolErrors.h"

class TqvmModBusProtocol;

// Number formatting of the user's regional settings.
struct TNumberFormat {
  std::string DecimalSeparator = ".";
};


// "%12.6f" with the given separator; INF, -INF and NAN right-aligned in 12.
std::string FormatFloat12(double value, const TNumberFormat& fmt);
// Single-precision pattern (most significant byte first) as "float: " shows it:
// the formatted number, or no value for a signalling NaN ("float: error").
std::optional<std::string> FormatSingle(std::uint32_t bits, const TNumberFormat& fmt);
// The dose as the dose field shows it: one digit after the separator ("12,3").
std::string FormatDose(double litres, const TNumberFormat& fmt);
// The dosing controller's state text: "остановлен", "запущен", "пауза", "ошибка".
std::string DoseStateText(std::uint16_t state);

// Modbus tests: identification, register read, integrator read, archive block.
TCommandOutcome RunIdentify(TqvmModBusProtocol& mb, std::uint8_t netAddr);
TCommandOutcome RunReadRegisters(TqvmModBusProtocol& mb, std::uint8_t netAddr, std::uint16_t start,
                                 std::uint16_t count, bool showLong, bool showFloat,
                                 const TNumberFormat& fmt);
TCommandOutcome RunReadIntegrator(TqvmModBusProtocol& mb, std::uint8_t netAddr, int row,
                                  const TNumberFormat& fmt);
TCommandOutcome RunReadArchive(TqvmModBusProtocol& mb, std::uint8_t netAddr, std::uint16_t block);

// Dosing controller: dose read/write (litres, clamped to 0..kMaxDoseLitres),
// the commands of the state register (kDoseCmdStart, kDoseCmdPause,
// kDoseCmdStop), reset, state read.
TCommandOutcome RunReadDose(TqvmModBusProtocol& mb, std::uint8_t netAddr);
TCommandOutcome RunWriteDose(TqvmModBusProtocol& mb, std::uint8_t netAddr, double litres);
TCommandOutcome RunDoseCommand(TqvmModBusProtocol& mb, std::uint8_t netAddr, std::uint16_t command);
TCommandOutcome RunDoseReset(TqvmModBusProtocol& mb, std::uint8_t netAddr);
TCommandOutcome RunReadDoseState(TqvmModBusProtocol& mb, std::uint8_t netAddr);

// Plain register writes (the command-line tool): function 6, always sent, and
// function 16 (Data holds 2 x Count bytes), held back while EWrite is off.
// The log holds "OK", or "Failed" and "ErrCode=N".
TCommandOutcome RunWriteRegister(TqvmModBusProtocol& mb, std::uint8_t netAddr, std::uint16_t reg,
                                 std::uint16_t value);
TCommandOutcome RunWriteRegisters(TqvmModBusProtocol& mb, std::uint8_t netAddr, std::uint16_t start,
                                  const std::vector<std::uint8_t>& data);

// A command refused before anything was sent (address above kQvmMaxNetAddr,
// integrator row outside the list, odd or oversized write data) ends with
// qvmErrBadCount.
