// scan: looks for instruments whose address and speed are unknown. Every
// address of the range gets, at every speed, a probe of each protocol asked
// for (Modbus: a read of register 0, and the identification, function 17, of
// an instrument that answered it; the meter protocol: its identification
// 00 00), with short timeouts and one attempt. Any valid reply, an exception
// reply too, means an instrument is there. An instrument that answers at
// several speeds is one instrument, shown once with its speeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "CliArgs.h"

class TqvmComPort;
class TqvmModBusProtocol;
class TqvmZetProtocol;

// One instrument found: at one address, in one protocol, with one
// identification, at the speeds it answered.
struct TScanFind {
  std::uint8_t Address = 0;
  std::vector<std::uint32_t> Bauds;  // in the order of the scan's speeds
  bool Meter = false;     // the meter protocol; else Modbus
  std::string Text;       // identification text (UTF-8), or empty
  std::string Note;       // how it answered when it gave no text
};

struct TScanRun {
  const TCliArgs* Args = nullptr;  // Scan, Port, Json
  std::string Device;              // the device the port stands for, for messages
  const std::atomic<bool>* Interrupted = nullptr;
  bool Progress = false;           // a progress bar on Err (a terminal)
};

// Scans on Port (closed on entry; opened at each speed and closed at the
// end) with the two masters (timeouts set, port assigned). Goes address by
// address, trying each address at every speed, and prints each instrument on
// Out once its address is done (with Args->Json one JSON object at the end
// instead), the progress bar and the summary on Err. Returns the exit
// status: 0 when something was found, 2 when nothing answered, 6 when the
// port would not open, 130 when interrupted.
int RunScan(TqvmComPort& port, TqvmModBusProtocol& mb, TqvmZetProtocol& zet, const TScanRun& run,
            std::ostream& out, std::ostream& err);

// The line of one find: Address 3, 9600 and 19200 baud, Modbus: "TDAL2 ..."
std::string ScanFindLine(const TScanFind& find);
