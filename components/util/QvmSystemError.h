// The system's own text for an error code (errno on POSIX, GetLastError() on
// Windows), in UTF-8 like every other text of the program, without a
// trailing period or line break: "No such file or directory", "Access is denied".
#pragma once

#include <string>

std::string QvmSystemErrorText(unsigned long code);
