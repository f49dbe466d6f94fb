// A small raw Modbus master for the simulator tests: opens the line's slave
// side like the tool does, sends frames and collects what comes back with
// the time of each byte.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "QvmUtils.h"

using TBytes = std::vector<std::uint8_t>;

inline TBytes WithCrc(TBytes frame) {
  const std::uint16_t crc = QvmUtils::ModbusCrc16(0xFFFF, frame.data(), static_cast<std::int32_t>(frame.size()));
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

inline bool CrcOk(const TBytes& f) {
  if (f.size() < 3) return false;
  const std::uint16_t crc = QvmUtils::ModbusCrc16(0xFFFF, f.data(), static_cast<std::int32_t>(f.size() - 2));
  return f[f.size() - 2] == (crc & 0xFF) && f[f.size() - 1] == (crc >> 8);
}

inline std::string HexOf(const TBytes& b) {
  std::string s;
  char t[4];
  for (auto v : b) {
    snprintf(t, sizeof t, "%02X ", v);
    s += t;
  }
  return s;
}

class TRawMaster {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TRawMaster(const std::string& path, speed_t speed = B57600) {
    Fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) return;
    termios t{};
    ::tcgetattr(Fd, &t);
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    ::tcsetattr(Fd, TCSANOW, &t);
    ::tcflush(Fd, TCIOFLUSH);
  }
  ~TRawMaster() {
    if (Fd >= 0) ::close(Fd);
  }
  bool Ok() const { return Fd >= 0; }
  bool Send(const TBytes& b) { return ::write(Fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }

  // Bytes until `idleMs` pass without one after the first, or `firstMs` pass
  // with none at all. Times: arrival of each byte, ms after the call.
  TBytes Receive(int firstMs = 300, int idleMs = 40, std::vector<double>* times = nullptr) {
    TBytes out;
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    for (;;) {
      const double since = std::chrono::duration<double, std::milli>(Clock::now() - (out.empty() ? start : last)).count();
      const double limit = out.empty() ? firstMs : idleMs;
      if (since >= limit) break;
      pollfd p{Fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(limit - since) + 1);
      std::uint8_t buf[512];
      const ssize_t n = ::read(Fd, buf, sizeof buf);
      if (n > 0) {
        last = Clock::now();
        const double at = std::chrono::duration<double, std::milli>(last - start).count();
        for (ssize_t i = 0; i < n; ++i) {
          out.push_back(buf[i]);
          if (times != nullptr) times->push_back(at);
        }
      }
    }
    return out;
  }
  TBytes Exchange(const TBytes& request, int firstMs = 300, int idleMs = 40) {
    ::tcflush(Fd, TCIFLUSH);
    Send(request);
    return Receive(firstMs, idleMs);
  }

  int Fd = -1;
};
