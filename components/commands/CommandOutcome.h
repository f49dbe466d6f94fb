// What every command runner leaves behind, the window's and the command-line
// tool's alike: the data-log lines, the request-field text, the decoded values
// for scripts and, for the command-line tool, further JSON members and what to
// say on stderr. The failure lines ("Failed", "ErrCode=N") are made here only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct TCommandOutcome {
  bool Ok = false;                  // the command's operation(s) succeeded
  std::uint32_t ErrorCode = 0;      // LastError of the failing (or last) operation, or the command's own code
  std::uint8_t ExceptionCode = 0;   // Modbus exception code when the failure was an exception reply
  std::vector<std::string> Lines;   // the data log after the command (it is cleared first), UTF-8
  // Where "ErrCode=N" stands in Lines (a failure's lines may follow others,
  // such as the integrator's first read); none when the command succeeded.
  std::optional<std::size_t> ErrCodeLine;
  std::optional<std::string> Query; // new text of the request field; none: it keeps its text
  // Decoded values, for scripts (the command-line tool's JSON):
  std::string DataHex;              // data bytes of a read as the dump writes them
  std::optional<std::string> Text;  // identification text (UTF-8, decoded from code page 1251)
  std::optional<std::uint32_t> Long;
  std::optional<double> Float;      // register read with two or more registers
  std::optional<double> Value;      // integrator value
  std::optional<double> Dose;       // litres, after a dose read
  std::optional<std::uint16_t> State;  // dosing controller state value
  bool Suppressed = false;          // a write that EWrite held back: nothing was sent
  // Further JSON members: key and value as JSON text.
  std::vector<std::pair<std::string, std::string>> Json;
  // What failed, for stderr, when the text of ErrorCode would not say.
  std::string Message;
  // Further remarks for stderr (values clamped).
  std::vector<std::string> Notes;
};

// "OK" in the log.
TCommandOutcome CommandSucceeded();
// The outcome marked failed with the code: "Failed" and "ErrCode=N" are added
// below the lines it already has.
void MarkCommandFailed(TCommandOutcome& o, std::uint32_t code, std::uint8_t exception = 0);
// A failed command's outcome: "Failed" and "ErrCode=N" alone.
TCommandOutcome CommandFailed(std::uint32_t code, std::uint8_t exception = 0);
