// The window program's command line. --help and --version print their text
// and end the program before any window (or display) is needed, so that they
// work on a console and at build time; every other argument is left to Qt
// (-platform, -style, ...), as before.
#pragma once

#include <optional>
#include <ostream>

// The exit status when the arguments ask for the help or the version (the
// text has gone to Out); none when the window is to start.
std::optional<int> HandleProgramOptions(int argc, const char* const* argv, std::ostream& Out);

extern const char* const kWindowHelp;
