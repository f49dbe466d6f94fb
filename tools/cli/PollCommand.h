// poll START COUNT: one register read repeated at a fixed interval, a line
// per read with its time, optionally a CSV file of every read, and the
// statistics of the run at its end.
#pragma once

#include <atomic>
#include <functional>
#include <ostream>
#include <string>

#include "CliArgs.h"

class TqvmModBusProtocol;

struct TPollRun {
  const TCliArgs* Args = nullptr;      // Start, Count, Addr, Formats, Order, Poll, Json
  std::string DecimalSeparator = ".";  // of the text lines; the CSV file always has '.'
  const std::atomic<bool>* Interrupted = nullptr;  // set by Ctrl-C: the run ends
  std::function<bool()> DeviceLost;    // the port's device vanished (or its connection dropped)
  std::function<bool()> Reopen;        // closes the port and opens it again; true when it opened
  std::ostream* Csv = nullptr;         // the CSV file, or none
};

// Runs the reads on the Modbus component (its port open, its timeouts set),
// prints to Out (a line per read, then the statistics; with Args->Json a
// JSON object per read and one with the statistics) and a message per
// problem to Err. A port whose device vanished is opened again every half
// second until it is back (the run resumes and says so) or the wait of
// Args->Poll.ReconnectWaitMs is over. Returns the exit status: 0 when every
// read succeeded, the error code of the last failed read otherwise, 6 when
// the port was lost for good, 130 when interrupted.
int RunPoll(TqvmModBusProtocol& mb, const TPollRun& run, std::ostream& out, std::ostream& err);
