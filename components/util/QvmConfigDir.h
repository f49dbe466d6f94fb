// The user's configuration folder of the tool, home of the port map and of an
// installed program's settings file, as UTF-8 text:
//   POSIX: ${XDG_CONFIG_HOME:-$HOME/.config}/modbus-test. An XDG_CONFIG_HOME
//     that is not an absolute path is ignored; with no HOME, the account's
//     home folder from the user database is used.
//   Windows: %APPDATA%\modbus-test (with no APPDATA,
//     %USERPROFILE%\AppData\Roaming\modbus-test); empty with neither.
// Nothing here creates the folder.
#pragma once

#include <filesystem>
#include <string>

namespace QvmConfigDir {

std::string Path();

// A path given as UTF-8 text (as Path() gives it) for the file functions:
// on Windows the system's own UTF-16 name, whatever its ANSI code page.
std::filesystem::path FsPath(const std::string& Utf8);

}  // namespace QvmConfigDir
