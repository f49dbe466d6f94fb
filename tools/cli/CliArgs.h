// The command line of modbus-test-cli as parsed (CliParse.h): the options,
// the command and its arguments, all checked before the port is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ComLineSettings.h"
#include "DriverCliArgs.h"
#include "MeterCliArgs.h"
#include "PortsCommand.h"
#include "ServiceCliArgs.h"
#include "RegisterValues.h"

enum class TCliCommand {
  Identify,
  Read,
  Integrator,
  Archive,
  WriteRegister,
  WriteRegisters,
  DoseGet,
  DoseSet,
  DoseStart,
  DosePause,
  DoseStop,
  DoseReset,
  DoseState,
  Meter,   // the meter protocol: see TMeterCommand
  Driver,  // dal or zor: see TDriverCommand
  Ports,   // the serial devices and the port map: see TPortsCommand
  Service, // identify, correction, stamp: see TServiceCommand
  Poll,    // a register read repeated: see TPollSettings
  Scan,    // instruments searched by address and speed: see TScanSettings
};

// poll START COUNT
inline constexpr std::uint32_t kPollMinIntervalMs = 10;
inline constexpr std::uint32_t kPollMaxIntervalMs = 86400000;  // a day
inline constexpr std::uint32_t kPollMaxCount = 100000000;
// How long poll waits for a port whose device vanished, in ms (--reconnect-wait in seconds).
inline constexpr std::uint32_t kPollReconnectWaitMs = 30000;
inline constexpr std::uint32_t kPollMaxReconnectWaitS = 86400;
struct TPollSettings {
  std::uint32_t IntervalMs = 1000;  // from the start of one read to the start of the next
  std::uint32_t Count = 0;          // reads; 0: until Ctrl-C
  std::string CsvPath;              // a CSV file of every read; empty: none
  std::uint32_t ReconnectWaitMs = kPollReconnectWaitMs;  // how long a vanished port is waited for
};

// scan [FIRST[-LAST]]
struct TScanSettings {
  std::uint8_t First = 0;
  std::uint8_t Last = 127;
  std::vector<std::uint32_t> Bauds = {9600, 19200, 57600};
  bool Modbus = true;  // identification (function 17), then a register read
  bool Meter = true;   // the meter protocol's identification
};

// Defaults of the scan, short because most addresses stay silent.
inline constexpr std::uint32_t kScanPacketTimeout = 50;
inline constexpr std::uint32_t kScanByteTimeout = 20;
inline constexpr std::uint8_t kScanRepeat = 1;

struct TCliArgs {
  bool Help = false;
  bool Version = false;

  // Connection, as the window's Modbus component has it.
  std::string Port = "COM1";   // as given
  std::uint8_t ComNumber = 1;  // COMn; 0 when Port is a device path
  std::string DevicePath;      // a path or network line given instead of COMn
  std::uint32_t Baud = 9600;
  // Unset: as the port map entry of COMn has them, else none and one.
  std::optional<TComParity> Parity;
  std::optional<std::uint8_t> StopBits;
  std::uint8_t Addr = 1;
  std::uint32_t PacketTimeout = 500;
  std::uint32_t ByteTimeout = 200;
  std::uint8_t Repeat = 3;  // meter commands: kMeterRepeatCount unless given

  // The commands that write (CliWritingCommands) are sent only with --write;
  // one given without it is held back: nothing is sent, exit 7.
  bool Write = false;
  bool WriteHeldBack = false;
  bool Json = false;
  bool Trace = false;
  bool ShowLong = false;
  bool ShowFloat = false;

  TCliCommand Command = TCliCommand::Identify;
  std::string CommandText;  // "read", "dose set", ... for messages and JSON
  std::uint16_t Start = 0;  // read, write-register(s): first register
  std::uint16_t Count = 0;  // read
  int Row = 0;              // integrator
  std::uint16_t Block = 0;  // archive
  std::uint16_t Value = 0;  // write-register
  std::vector<std::uint8_t> Data;  // write-registers
  double Litres = 0;        // dose set
  TMeterCommand Meter;      // meter ...
  TDriverCommand Driver;    // dal ..., zor ...
  TPortsCommand Ports;      // ports ...
  TServiceCommand Service;  // identify, correction ..., stamp
  bool Modbus = false;      // identify over Modbus
  bool ExtInfo = false;     // identify: the extended ZOR-340 path
  TPollSettings Poll;       // poll ...
  TScanSettings Scan;       // scan ...

  // read and poll: the number formats of the dump (none: the hex dump alone)
  // and where the bytes of 32- and 64-bit values lie.
  std::vector<TValueType> Formats;
  TWordOrder Order = TWordOrder::ABCD;

  // Driver commands: the signature assigned to the driver (it decides EWrite,
  // which --write then forces on), the DAL's alternative register mapping, and
  // a restore onto an instrument of another device number.
  std::optional<std::string> Signature;
  bool AltRegMapping = false;
  bool Force = false;
};

// Whether a driver command may write: --write, or a signature whose
// characters 5 to 8 are not "0000".
bool CliDriverWritesAllowed(const TCliArgs& a);
