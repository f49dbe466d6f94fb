// A port map of the test's own: XDG_CONFIG_HOME points into a temporary
// folder for the object's life (the previous value comes back after it), and
// Map(n, device) makes the entry COMn there.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "TempDir.h"

class TTempPortMap {
 public:
  TTempPortMap() : FDir("qvm-ports") {
    if (const char* old = ::getenv("XDG_CONFIG_HOME")) FOldConfig = old;
    std::error_code ec;
    std::filesystem::create_directories(Ports(), ec);
    ::setenv("XDG_CONFIG_HOME", FDir.Path().c_str(), 1);
  }
  ~TTempPortMap() {
    if (FOldConfig)
      ::setenv("XDG_CONFIG_HOME", FOldConfig->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  TTempPortMap(const TTempPortMap&) = delete;
  TTempPortMap& operator=(const TTempPortMap&) = delete;

  // The configuration folder (XDG_CONFIG_HOME), which also holds the test's other files.
  const std::string& Dir() const { return FDir.Path(); }
  std::string File(const std::string& name) const { return FDir.File(name); }
  // The port-map folder inside it.
  std::string Ports() const { return FDir.Path() + "/modbus-test/ports"; }
  // COMn -> Target (which need not exist); an entry already there is replaced.
  [[nodiscard]] bool Map(int comPort, const std::string& target) const {
    const std::string link = Ports() + "/COM" + std::to_string(comPort);
    ::unlink(link.c_str());
    return ::symlink(target.c_str(), link.c_str()) == 0;
  }

 private:
  TTempDir FDir;
  std::optional<std::string> FOldConfig;
};
