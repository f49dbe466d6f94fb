// The words of modbus-test-cli's command line below the options and the
// command table: numbers, hex bytes, litres, COMn names and the usage error
// they throw. The command parsers (meter, dal|zor, identify ...) build on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Bad usage: the message says what was wrong (exit status 64).
class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "LO..HI", as messages and the help write a range.
std::string CliRange(std::uint64_t lo, std::uint64_t hi);

// Unsigned number in decimal or 0x hex within [min, max]; throws TUsageError
// naming `what`.
std::uint32_t ParseCliNumber(const std::string& text, std::uint32_t min, std::uint32_t max,
                             const std::string& what);
// The largest dose as the help and the messages write it ("999,9" with the
// window's separator is "999.9" here).
std::string CliMaxDoseText();
// Litres with at most one digit after "." , "," or the given separator,
// 0 .. qvmModBusRegisters::kMaxDoseLitres; returns the tenths.
std::uint16_t ParseCliLitres(const std::string& text, const std::string& decimalSeparator);
// Hex bytes from args[from] on: each argument holds one or more bytes separated
// by blanks, each one or two hex digits, optionally with 0x. At least one byte;
// throws TUsageError naming `command`.
std::vector<std::uint8_t> ParseCliHexBytes(const std::vector<std::string>& args, std::size_t from,
                                           const std::string& command);
// Throws TUsageError ("COMMAND: missing arguments; usage: USAGE") unless
// `given` (the command's words with its arguments) is `wanted`.
void ExpectCliArgCount(std::size_t given, std::size_t wanted, const std::string& command,
                       const std::string& usage);
// "COMn" in any case, n 1..255 (throws TUsageError naming `what` for another
// n); none when the text is not of that form.
std::optional<std::uint8_t> ParseCliComName(const std::string& text, const std::string& what);
