// scan: looks for instruments whose address and speed are unknown. Every
// address of the range at every speed gets the identification request of
// each protocol asked for (Modbus function 17, with a register read when that
// goes unanswered; the meter protocol's 00 00), with short timeouts. Any valid
// reply, an exception reply too, means an instrument is there.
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

// One instrument found.
struct TScanFind {
  std::uint8_t Address = 0;
  std::uint32_t Baud = 0;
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
// end) with the two masters (timeouts set, port assigned). Prints each find
// on Out as it comes (with Args->Json one JSON object at the end instead),
// the progress bar and the summary on Err. Returns the exit status: 0 when
// something was found, 2 when nothing answered, 6 when the port would not
// open, 130 when interrupted.
int RunScan(TqvmComPort& port, TqvmModBusProtocol& mb, TqvmZetProtocol& zet, const TScanRun& run,
            std::ostream& out, std::ostream& err);

// The line of one find: Address 3, 9600 baud, Modbus: "TDAL2 ..."
std::string ScanFindLine(const TScanFind& find);
