// Raw serial ends for tests: TRawPort opens a device (a pseudo-terminal's
// slave, a simulator's line) raw at a baud rate and sends and receives bytes
// with time limits; TPtyPair makes a pseudo-terminal pair, keeps its slave
// open (so the master never reads end-of-file between the users' opens) and
// works the master end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class TRawPort {
 public:
  using Clock = std::chrono::steady_clock;
  using TBytes = std::vector<std::uint8_t>;

  TRawPort() = default;
  // Opens Path raw (8N1, no echo, no line editing) at Speed, reads never
  // waiting, both directions purged.
  explicit TRawPort(const std::string& path, speed_t speed = B57600) {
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
  // Takes over an open descriptor; reads on it stop waiting.
  static TRawPort Adopt(int fd) {
    TRawPort p;
    p.Fd = fd;
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return p;
  }
  TRawPort(TRawPort&& other) noexcept : Fd(std::exchange(other.Fd, -1)), Whole(std::move(other.Whole)) {}
  TRawPort& operator=(TRawPort&& other) noexcept {
    if (this != &other) {
      Close();
      Fd = std::exchange(other.Fd, -1);
      Whole = std::move(other.Whole);
    }
    return *this;
  }
  ~TRawPort() { Close(); }

  bool Ok() const { return Fd >= 0; }
  void Close() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }

  // Writes every byte, waiting while the other side does not take them;
  // false when that lasts longer than TimeoutMs or the end is closed.
  bool Send(const TBytes& data, int timeoutMs = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(Fd, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (Clock::now() >= deadline) return false;
      pollfd p{Fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
    return true;
  }

  // Up to Count bytes, waiting at most TimeoutMs for them.
  TBytes Read(std::size_t count, int timeoutMs) {
    TBytes out;
    std::uint8_t buf[256];
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count && Clock::now() < deadline) {
      pollfd p{Fd, POLLIN, 0};
      ::poll(&p, 1, 5);
      const ssize_t n = ::read(Fd, buf, std::min(sizeof buf, count - out.size()));
      if (n > 0) out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // Bytes until IdleMs pass without one after the first (kCutShortIdleMs
  // while they do not make a Whole reply), or FirstMs pass with none at all.
  // Times: arrival of each byte, ms after Origin (by default the call). What
  // has arrived is read before a limit is judged: a reader held up by a busy
  // machine does not end a reply whose rest is already there.
  TBytes Receive(int firstMs = 1000, int idleMs = 40, std::vector<double>* times = nullptr,
                 Clock::time_point origin = Clock::now()) {
    TBytes out;
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    for (;;) {
      std::uint8_t buf[512];
      const ssize_t n = ::read(Fd, buf, sizeof buf);
      if (n > 0) {
        last = Clock::now();
        const double at = std::chrono::duration<double, std::milli>(last - origin).count();
        for (ssize_t i = 0; i < n; ++i) {
          out.push_back(buf[i]);
          if (times != nullptr) times->push_back(at);
        }
        continue;
      }
      const double since =
          std::chrono::duration<double, std::milli>(Clock::now() - (out.empty() ? start : last)).count();
      const int limit = out.empty() ? firstMs : Whole && !Whole(out) ? std::max(idleMs, kCutShortIdleMs) : idleMs;
      if (since >= limit) break;
      pollfd p{Fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(limit - since) + 1);
    }
    return out;
  }

  // Drops what has arrived, sends the request and receives the answer.
  TBytes Exchange(const TBytes& request, int firstMs = 1000, int idleMs = 40) {
    ::tcflush(Fd, TCIFLUSH);
    Send(request);
    return Receive(firstMs, idleMs);
  }

  int Fd = -1;
  // Tells a whole reply from one cut short (none: any pause ends a reply).
  std::function<bool(const TBytes&)> Whole;
  // The silence that ends a reply that is not whole: its sender, held up by
  // a busy machine, may pause in the middle of it.
  static constexpr int kCutShortIdleMs = 1000;
};

class TPtyPair {
 public:
  // RawSlave: the slave starts raw; otherwise it keeps the system's initial
  // settings until a user sets its own.
  explicit TPtyPair(bool rawSlave = false) {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    Master = TRawPort::Adopt(master);
    Slave = slave;
    if (const char* name = ::ttyname(slave)) SlavePath = name;
    if (rawSlave) {
      termios t{};
      ::tcgetattr(slave, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(slave, TCSANOW, &t);
    }
  }
  ~TPtyPair() {
    Master.Close();
    if (Slave >= 0) ::close(Slave);
  }
  TPtyPair(const TPtyPair&) = delete;
  TPtyPair& operator=(const TPtyPair&) = delete;

  bool Ok() const { return Master.Ok() && !SlavePath.empty(); }
  // The other end goes away, as a pulled adapter does.
  void CloseMaster() { Master.Close(); }
  // Bytes into the line (arriving at the slave's user), and bytes out of it.
  bool Write(const std::vector<std::uint8_t>& data) { return Master.Send(data); }
  std::vector<std::uint8_t> Read(std::size_t count, int timeoutMs) { return Master.Read(count, timeoutMs); }

  TRawPort Master;
  int Slave = -1;
  std::string SlavePath;
};
