#include "QvmConfigDir.h"

#include <cstdlib>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

namespace QvmConfigDir {

std::string Path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/modbus-test";
  const char* home = std::getenv("HOME");
  std::string homeDir = home != nullptr ? home : "";
#if !defined(_WIN32)
  if (homeDir.empty()) {
    // No HOME (a service, a cron job): the account's home from the user database.
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr)
      homeDir = found->pw_dir;
  }
#endif
  return homeDir + "/.config/modbus-test";
}

}  // namespace QvmConfigDir
