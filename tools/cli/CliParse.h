// Parses modbus-test-cli's command line: the options through their table
// (CliOptions.h), the command's words through the command table
// (CliCommands.h), then the rules between them.
#pragma once

#include <string>
#include <vector>

#include "CliArgs.h"
#include "CliWords.h"

// Throws TUsageError.
TCliArgs ParseCliArgs(const std::vector<std::string>& args, const std::string& decimalSeparator);
