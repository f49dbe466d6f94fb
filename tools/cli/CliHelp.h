// The text of modbus-test-cli --help: the commands, the options (from their
// table) and the exit statuses. help2man makes the manual page of it and the
// bash completion reads it.
#pragma once

#include <string>

std::string CliHelp();
