#include "PosixComPortBackend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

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

}  // namespace

std::unique_ptr<TComPortBackend> CreateSystemComPortBackend() {
  return std::make_unique<TPosixComPortBackend>();
}

std::string TPosixComPortBackend::PortMapDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "") + "/.config";
  }
  return base + "/modbus-test/ports";
}

std::string TPosixComPortBackend::ResolveDevice(std::uint8_t comPort) {
  if (comPort == 0) return std::string();
  const std::string entry = PortMapDir() + "/COM" + std::to_string(comPort);
  struct stat st {};
  if (::lstat(entry.c_str(), &st) == 0) return entry;
  return "/dev/ttyS" + std::to_string(comPort - 1);
}

void TPosixComPortBackend::Fail(const std::string& what, int err) {
  FLastOsError = what.empty() ? std::string(std::strerror(err)) : what + ": " + std::strerror(err);
}

TComHandle TPosixComPortBackend::Open(std::uint8_t comPort, std::uint32_t baudRate) {
  if (comPort == 0) {
    FLastOsError = "port 0 names no device";
    return kInvalidComHandle;
  }
  return OpenDevice(ResolveDevice(comPort), baudRate);
}

TComHandle TPosixComPortBackend::OpenDevice(const std::string& path, std::uint32_t baudRate) {
  speed_t speed;
  if (!BaudConstant(baudRate, speed)) {
    FLastOsError = "unsupported baud rate " + std::to_string(baudRate);
    return kInvalidComHandle;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Fail("", errno);
    return kInvalidComHandle;
  }
  auto failClose = [&](const std::string& what, int err) {
    Fail(what, err);
    ::close(fd);
    return kInvalidComHandle;
  };
  if (!::isatty(fd)) return failClose("not a serial device", ENOTTY);
  // One program at a time: an advisory lock that root cannot bypass, plus the
  // terminal's own exclusive mode.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    return failClose("in use by another program", err == EWOULDBLOCK ? EBUSY : err);
  }
  ::ioctl(fd, TIOCEXCL);

  termios tio {};
  if (::tcgetattr(fd, &tio) != 0) return failClose("tcgetattr", errno);
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return failClose("tcsetattr", errno);
  ::tcflush(fd, TCIOFLUSH);
  FLastOsError.clear();
  return fd;
}

void TPosixComPortBackend::Close(TComHandle handle) {
  if (handle < 0) return;
  const int fd = static_cast<int>(handle);
  ::ioctl(fd, TIOCNXCL);
  ::close(fd);
}

void TPosixComPortBackend::Purge(TComHandle handle) {
  if (handle < 0) return;
  ::tcflush(static_cast<int>(handle), TCIOFLUSH);
}

bool TPosixComPortBackend::WriteByte(TComHandle handle, std::uint8_t value) {
  if (handle < 0) return false;
  const int fd = static_cast<int>(handle);
  // A full output queue is waited out for at most a second; a line that takes
  // no byte for that long is as good as gone.
  for (int tries = 0; tries < 100; ++tries) {
    const ssize_t n = ::write(fd, &value, 1);
    if (n == 1) {
      ::tcdrain(fd);  // the write completes when the byte has left
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p {fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      continue;
    }
    return false;
  }
  return false;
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
