#include "PosixComPortBackend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "QvmPortMap.h"

namespace {

bool BaudConstant(std::uint32_t baud, speed_t& out) {
  struct Entry {
    std::uint32_t Baud;
    speed_t Speed;
  };
  static constexpr Entry kTable[] = {
      {50, B50},         {75, B75},         {110, B110},       {134, B134},
      {150, B150},       {200, B200},       {300, B300},       {600, B600},
      {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
      {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
      {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
      {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const Entry& e : kTable) {
    if (e.Baud == baud) {
      out = e.Speed;
      return true;
    }
  }
  return false;
}

// UNIX98 pseudo-terminal slaves (/dev/pts/N) have majors 136..143.
bool IsPseudoTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned int m = major(st.st_rdev);
  return m >= 136 && m <= 143;
}

// The device as messages name it: a port-map link shows where it points.
std::string Describe(const std::string& path) {
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return path;
  return path + " -> " + std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

TPosixComPortBackend::TPosixComPortBackend(std::string device) : FDevice(std::move(device)) {}

std::string TPosixComPortBackend::DeviceName(std::uint8_t comPort) const {
  return FDevice.empty() ? QvmPortMap::ResolveDevice(comPort) : FDevice;
}

void TPosixComPortBackend::Fail(const std::string& what, int err) {
  FLastOsError = what.empty() ? std::string(std::strerror(err)) : what + ": " + std::strerror(err);
}

TComHandle TPosixComPortBackend::Open(std::uint8_t comPort, const TComLineSettings& line) {
  const std::string device = DeviceName(comPort);
  if (device.empty()) {
    FLastOsError = "COM0: there is no port 0";
    return kInvalidComHandle;
  }
  // What the port leaves unset, the port map entry decides.
  return OpenDevice(device, FDevice.empty() ? QvmPortMap::WithEntryLine(comPort, line) : line);
}

TComHandle TPosixComPortBackend::OpenDevice(const std::string& path, const TComLineSettings& line) {
  const std::uint32_t baudRate = line.BaudRate;
  speed_t speed;
  if (!BaudConstant(baudRate, speed)) {
    FLastOsError = Describe(path) + ": unsupported baud rate " + std::to_string(baudRate);
    return kInvalidComHandle;
  }
  // Non-blocking, so that opening a modem line does not wait for carrier and
  // reads never wait; the descriptor is not inherited by child programs.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    Fail(Describe(path), err);
    return kInvalidComHandle;
  }
  auto failClose = [&](const std::string& what, int err) {
    Fail(Describe(path) + ": " + what, err);
    ::close(fd);
    return kInvalidComHandle;
  };
  if (!::isatty(fd)) return failClose("not a serial device", ENOTTY);
  // One program at a time, as on Windows: an advisory lock that root cannot
  // bypass (it also stops a second open from this process), plus the
  // terminal's own exclusive mode against programs that do not lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    return failClose("in use by another program", err == EWOULDBLOCK ? EBUSY : err);
  }
  ::ioctl(fd, TIOCEXCL);

  // Raw, 8 data bits with the parity and stop bits asked for: no echo, no line editing, no character translation, no flow
  // control (a stalled handshake line would hold every write), receiver on,
  // modem lines ignored; reads return at once with what has arrived.
  termios tio {};
  if (::tcgetattr(fd, &tio) != 0) {
    const int err = errno;
    return failClose("tcgetattr", err);
  }
  ::cfmakeraw(&tio);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  tio.c_iflag |= IGNBRK;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  const TComParity parity = line.ParityOrNone();
  if (parity != TComParity::None) tio.c_cflag |= PARENB;
  if (parity == TComParity::Odd) tio.c_cflag |= PARODD;
  if (line.StopBitsOrOne() == 2) tio.c_cflag |= CSTOPB;
  FRequestedCflag = tio.c_cflag;
  // A pseudo-terminal carries no parity bit: it drops PARENB (and refuses a
  // change of parity alone), so parity is not asked of it.
  const bool pseudo = IsPseudoTerminal(fd);
  if (pseudo) tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int err = errno;
    return failClose("tcsetattr", err);
  }
  // tcsetattr succeeds when any part was applied: make sure the speed was.
  termios back {};
  if (::tcgetattr(fd, &back) != 0) {
    const int err = errno;
    return failClose("tcgetattr", err);
  }
  const tcflag_t framing = PARENB | PARODD | CSTOPB;
  if (::cfgetospeed(&back) != speed || (back.c_cflag & CSIZE) != CS8 ||
      (back.c_cflag & framing) != (tio.c_cflag & framing))
    return failClose("baud rate " + std::to_string(baudRate) + " or " + ComFramingText(line) + " not accepted",
                     EINVAL);
  ::tcflush(fd, TCIOFLUSH);
  FCharTimeUs = line.CharTimeUs();
  FLastOsError.clear();
  return fd;
}

void TPosixComPortBackend::Close(TComHandle handle) {
  if (handle < 0) return;
  const int fd = static_cast<int>(handle);
  ::ioctl(fd, TIOCNXCL);
  ::close(fd);  // also releases the lock
}

void TPosixComPortBackend::Purge(TComHandle handle) {
  if (handle < 0) return;
  ::tcflush(static_cast<int>(handle), TCIOFLUSH);
}

bool TPosixComPortBackend::IsLost(TComHandle handle) {
  if (handle < 0) return true;
  pollfd p {static_cast<int>(handle), POLLIN | POLLOUT, 0};
  if (::poll(&p, 1, 0) < 0) return errno != EINTR && errno != ENOMEM;
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The byte is handed to the driver, then waited for until the driver's output
// queue is empty (it has gone to the line, or to the UART's own small FIFO).
// Neither wait is unbounded: a line that takes no byte for a second (the other
// side of a pseudo-terminal not reading, a stuck adapter) gives False, so a
// write can never hang the caller.
std::size_t TPosixComPortBackend::WriteWithin(int fd, const std::uint8_t* data, std::size_t count) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kComWriteStallMs);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, data + done, count - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // EIO: device gone
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p {fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
  }
  return done;
}

bool TPosixComPortBackend::WaitDrained(int fd) {
  using Clock = std::chrono::steady_clock;
  int queued = 0;
  if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
  const auto drainDeadline = Clock::now() + std::chrono::milliseconds(kComWriteStallMs) +
                             std::chrono::microseconds(std::uint64_t(FCharTimeUs) * queued);
  for (;;) {
    const std::uint32_t pauseUs =
        std::clamp<std::uint32_t>(FCharTimeUs * static_cast<std::uint32_t>(queued), 50, 10'000);
    std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
    if (Clock::now() >= drainDeadline) return false;
  }
}

bool TPosixComPortBackend::WriteByte(TComHandle handle, std::uint8_t value) {
  if (handle < 0) return false;
  const int fd = static_cast<int>(handle);
  return WriteWithin(fd, &value, 1) == 1 && WaitDrained(fd);
}

bool TPosixComPortBackend::WriteFrame(TComHandle handle, const std::uint8_t* data, std::size_t count,
                                      std::size_t& accepted) {
  accepted = 0;
  if (handle < 0) return false;
  const int fd = static_cast<int>(handle);
  accepted = WriteWithin(fd, data, count);
  return accepted == count && WaitDrained(fd);
}

TComReadResult TPosixComPortBackend::ReadByte(TComHandle handle, std::uint8_t& value) {
  if (handle < 0) return TComReadResult::Lost;
  const int fd = static_cast<int>(handle);
  for (;;) {
    const ssize_t n = ::read(fd, &value, 1);
    if (n == 1) return TComReadResult::Byte;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TComReadResult::Empty;
    if (n < 0) return TComReadResult::Lost;  // EIO and the like: the device is gone
    // n == 0: with VMIN=0/VTIME=0 an empty queue reads 0, and so does a
    // vanished peer; only the latter shows a hang-up.
    pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
      return TComReadResult::Lost;
    return TComReadResult::Empty;
  }
}

int TPosixComPortBackend::Waiting(TComHandle handle) {
  int n = 0;
  if (handle < 0 || ::ioctl(static_cast<int>(handle), FIONREAD, &n) != 0) return -1;
  return n;
}
