// A pseudo-terminal pair whose slave is mapped as COM7 through a temporary
// port map, for tests of the port on a real terminal device.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Creates a fresh directory under /tmp and sets XDG_CONFIG_HOME to it for the whole process. Links
// made under its modbus-test/ports folder last until destruction.
class TTempPortMap {
 public:
  TTempPortMap() {
    char tmpl[] = "/tmp/qvm-serial-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir != nullptr) Dir = dir;
    std::filesystem::create_directories(Ports());
    ::setenv("XDG_CONFIG_HOME", Dir.c_str(), 1);
  }
  ~TTempPortMap() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(Dir, ec);
  }
  std::string Ports() const { return Dir + "/modbus-test/ports"; }
  // Any existing link is removed first, so mapping the same number again replaces the target.
  // ASSERT_EQ needs this function to return void.
  void Map(int comPort, const std::string& target) {
    const std::string link = Ports() + "/COM" + std::to_string(comPort);
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  }
  std::string Dir;
};

class TPtyPair {
 public:
  static constexpr int kComPort = 7;

  TPtyPair() {
    int slave = -1;
    // On failure Master stays -1 and SlavePath stays empty, so Ok() reports false.
    if (::openpty(&Master, &slave, nullptr, nullptr, nullptr) != 0) return;
    SlavePath = ::ttyname(slave);
    Slave = slave;  // kept open so the master never sees a closed slave between opens
    ::fcntl(Master, F_SETFL, ::fcntl(Master, F_GETFL) | O_NONBLOCK);
    // Map is declared before Master, so its directory already exists here.
    Map.Map(kComPort, SlavePath);
  }
  ~TPtyPair() {
    CloseMaster();
    if (Slave >= 0) ::close(Slave);
  }
  bool Ok() const { return Master >= 0 && !SlavePath.empty(); }
  void CloseMaster() {
    if (Master >= 0) ::close(Master);
    Master = -1;
  }
  void Write(const std::vector<std::uint8_t>& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // A short or refused write waits up to 10 ms for room, then retries the rest.
      const ssize_t n = ::write(Master, data.data() + done, data.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      else {
        pollfd p{Master, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
  }
  // Reads up to Count bytes, waiting at most TimeoutMs for them.
  std::vector<std::uint8_t> Read(std::size_t Count, int TimeoutMs) {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[256];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (out.size() < Count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{Master, POLLIN, 0};
      ::poll(&p, 1, 5);
      // Each read is capped at the bytes still wanted, so no more than Count are taken. For Count
      // 300 the reads ask for at most 256, then 44.
      const ssize_t n = ::read(Master, buf, std::min(sizeof buf, Count - out.size()));
      if (n > 0) out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  TTempPortMap Map;
  int Master = -1;
  int Slave = -1;
  std::string SlavePath;
};
