// The user's configuration folder of the tool, home of the port map and of an
// installed program's settings file:
// ${XDG_CONFIG_HOME:-$HOME/.config}/modbus-test. An XDG_CONFIG_HOME that is
// not an absolute path is ignored; with no HOME, the account's home folder
// from the user database is used. Nothing here creates the folder.
#pragma once

#include <string>

namespace QvmConfigDir {

std::string Path();

}  // namespace QvmConfigDir
