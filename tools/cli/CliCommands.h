// The commands of modbus-test-cli in one table: the first word, the parser of
// the command's words, the runner and what the printing adds. The program
// (ModbusTestCli.cpp) sets up the port and the masters, finds the command's
// row and prints its outcome.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CliArgs.h"
#include "CommandOutcome.h"
#include "ModbusTestCommands.h"
#include "QvmCalibration.h"

class TqvmDal1538;
class TqvmZor360;

// How a command runs: most run one exchange (or a few) on an open port and
// leave an outcome; the others print as they go.
enum class TCliRunKind {
  Outcome,  // Run below, then the outcome printed
  Ports,    // opens no port: RunPortsCommand
  Poll,     // reads until done or Ctrl-C: RunPoll
  Scan,     // opens the port at each speed itself: RunScan
};

// What an outcome command runs with: both masters (port open, timeouts,
// EWrite and the driver settings set), the parsed line and the number format.
struct TCliRunContext {
  TqvmDal1538& Dal;
  TqvmZor360& Zor;
  const TCliArgs& Args;
  TNumberFormat Format;
  // dal|zor restore: the backup, read and checked before the port was opened.
  std::optional<TCalibration> Restore;
};

struct TCliCommandRow {
  const char* Word;  // the command's first word
  // Sets a.Command, a.CommandText and the command's arguments from its words
  // (words[0] is Word). Throws TUsageError.
  void (*Parse)(TCliArgs& a, const std::vector<std::string>& words, const std::string& decimalSeparator);
  TCliRunKind Kind;
  TCommandOutcome (*Run)(TCliRunContext& c);  // Outcome commands
  // What the printing adds to a finished outcome (lines, JSON members); none: nothing.
  void (*Print)(const TCliArgs& a, const TNumberFormat& fmt, TCommandOutcome& o);
};

std::span<const TCliCommandRow> CliCommands();
// The row of the command's first word, or none.
const TCliCommandRow* FindCliCommand(const std::string& word);
// The row of a parsed command.
const TCliCommandRow& CliCommandRow(const TCliArgs& a);

// The commands that change what an instrument stores. Each is sent only with
// --write (a driver command also with a --signature that allows writing);
// without it nothing is sent: the parser marks the command held back, the run
// reports "Failed", "ErrCode=7" and why, and exits with 7. The help lists
// these forms; the dosing commands are the controller's own operations and
// are not among them.
struct TCliWritingCommand {
  const char* Form;                // as the help and the user guide name it
  bool (*Is)(const TCliArgs& a);   // whether a parsed command is of this form
  bool Signature;                  // a --signature that allows writing lets it through too
};
std::span<const TCliWritingCommand> CliWritingCommands();
// The form a parsed command is of, or none when it writes nothing.
const TCliWritingCommand* FindCliWritingCommand(const TCliArgs& a);
// Whether a parsed command writes while writing is not allowed.
bool CliWriteHeldBack(const TCliArgs& a);

// Whether the command talks the meter protocol (else Modbus).
bool CliOnMeterLine(const TCliArgs& a);
