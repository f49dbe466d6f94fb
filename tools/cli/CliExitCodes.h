// The exit status of modbus-test-cli, the table of the user guide in code. A
// command that failed on the line exits with the master's LastError code
// (1, 2, 4, 5, 7, 8: qvmProtocolErrors.h); the others are the tool's own.
#pragma once

#include <cstdint>

#include "qvmProtocolErrors.h"

inline constexpr std::uint32_t kExitOk = 0;
inline constexpr std::uint32_t kExitNothingFound = qvmErrTimeout;   // scan: no instrument answered
inline constexpr std::uint32_t kExitPortNotOpen = qvmErrPortClosed;  // the port could not be opened
inline constexpr std::uint32_t kExitRefused = qvmErrBadCount;        // refused before anything was sent
inline constexpr std::uint32_t kExitCalibrationDiffers = 9;  // after a restore or reset the instrument differs
inline constexpr std::uint32_t kExitBackupFile = 10;         // the backup file could not be read or written
inline constexpr std::uint32_t kExitUnsupported = 11;  // identify, correction, stamp: an instrument not supported
inline constexpr std::uint32_t kExitUsage = 64;        // bad usage
inline constexpr std::uint32_t kExitNoDevice = 66;     // ports map: the device is not there, or is no terminal device
inline constexpr std::uint32_t kExitCannotCreate = 73;  // a port map entry or the poll's CSV file
inline constexpr std::uint32_t kExitInterrupted = 130;  // Ctrl-C

// The statuses as --help lists them.
struct TCliExitRow {
  std::uint32_t Code;
  const char* Meaning;
};
inline constexpr TCliExitRow kCliExitTable[] = {
    {kExitOk, "success"},
    {qvmErrNoPort, "the request could not be written"},
    {kExitNothingFound, "no reply (timeout); scan: no instrument answered"},
    {qvmErrBadFunction, "reply of another function, or an exception reply; meter: the reply's address complement "
                        "is wrong"},
    {qvmErrCrc, "reply checksum wrong"},
    {kExitPortNotOpen, "the port could not be opened (or is not open)"},
    {kExitRefused, "the command was refused before anything was sent (also a write held back for lack of "
                   "--write)"},
    {qvmErrDataLength, "the reply carried another number of data bytes (meter) or registers (dal) than asked for"},
    {kExitCalibrationDiffers, "after a restore or a reset the instrument's values differ from what was written"},
    {kExitBackupFile, "the backup file could not be read, is no calibration backup, or could not be written"},
    {kExitUnsupported, "identify, correction, stamp: the instrument is not supported (its identification text "
                       "lacks \"DAL\") or is of no known kind"},
    {kExitUsage, "bad usage"},
    {kExitNoDevice, "ports map: the device is not there, or is no terminal device"},
    {kExitCannotCreate, "ports map, ports unmap: the port map entry could not be made or removed; poll: the CSV "
                        "file could not be made or written"},
    {kExitInterrupted, "interrupted (Ctrl-C); an exchange under way is cancelled"},
};
