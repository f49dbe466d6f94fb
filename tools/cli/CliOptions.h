// The options of modbus-test-cli in one table: each option's spellings, its
// value, its help text and what it sets. The table drives the parsing, the
// help's option list (and so the manual page, which help2man makes of it) and
// the bash completion, which reads the help.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "CliArgs.h"

struct TCliOption {
  const char* Long;       // "--addr"; for an option mbpoll spells only short, the short spelling ("-o")
  char Short;             // mbpoll's letter where the meaning is the same ('a' for -a), or 0
  const char* Value;      // the value's name in the help ("N"); none: the option takes no value
  // The help's description: lines joined by '\n' (the help indents them).
  // None: listed with the short options only.
  std::string (*Help)();
  // Sets what the option says; the value is "" for an option without one.
  // Throws TUsageError.
  void (*Apply)(TCliArgs& a, const std::string& value);
  const char* CountsAs;   // given, the option counts as this one too (-o as --packet-timeout), or none
  bool Once;              // a second one is refused
  bool SharesLine;        // the help lists it on the line of the option before it ("--long, --float")
};

std::span<const TCliOption> CliOptions();

// The option spelled `name` ("--addr", "-a"), or none.
const TCliOption* FindCliOption(const std::string& name);

// The words of Text in lines of at most Width characters, the first after
// FirstIndent, the others after Indent; ends with a line break.
std::string CliHelpWrap(const std::string& text, const std::string& firstIndent, const std::string& indent,
                        std::size_t width = 79);

// The help's "Options:" list and the paragraph on the short options.
std::string CliOptionsHelp();
