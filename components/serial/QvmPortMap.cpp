#include "QvmPortMap.h"

#if !defined(_WIN32)
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>

namespace QvmPortMap {

#if defined(_WIN32)

std::string PortMapDir() { return std::string(); }

std::string ResolveDevice(std::uint8_t comPort) {
  if (comPort == 0) return std::string();
  return "\\\\.\\COM" + std::to_string(comPort);
}

#else

std::string PortMapDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string homeDir = home != nullptr ? home : "";
    if (homeDir.empty()) {
      // No HOME (a service, a cron job): the account's home from the user database.
      struct passwd pw {};
      struct passwd* found = nullptr;
      char buf[4096];
      if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
          found->pw_dir != nullptr)
        homeDir = found->pw_dir;
    }
    base = homeDir + "/.config";
  }
  return base + "/modbus-test/ports";
}

std::string ResolveDevice(std::uint8_t comPort) {
  if (comPort == 0) return std::string();
  const std::string entry = PortMapDir() + "/COM" + std::to_string(comPort);
  struct stat st {};
  if (::lstat(entry.c_str(), &st) == 0) return entry;
  return "/dev/ttyS" + std::to_string(comPort - 1);
}

#endif

}  // namespace QvmPortMap
