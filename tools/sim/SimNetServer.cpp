/*
 * Serves the simulated line over TCP, one client at a time on a single background thread. In raw
 * mode a client's bytes are copied to the line's pseudo-terminal slave and the line's bytes back,
 * so the instruments pace and frame them as on the wire. In Modbus TCP mode each MBAP request is
 * rebuilt as an RTU frame with CRC, answered in process by the line, and sent back without the CRC
 * under the request's own header. Every wait also polls the read end of a wake pipe, so Stop can
 * break any poll and join the thread before the descriptors are closed.
 */
#include "SimNetServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MbapCodec.h"
#include "QvmUtils.h"
#include "SimFraming.h"

namespace {

// Sends all of Data, waiting for room at most a second.
bool SendAll(int fd, const std::uint8_t* data, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which would
    // otherwise end the process.
    const ssize_t n = ::send(fd, data + done, count - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // A zero return falls through to failure, as does any error other than EINTR or EAGAIN. A full
    // socket is waited on for up to 1000 ms per attempt.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

TSimNetServer::TSimNetServer(TSimLine& line, TKind kind) : FLine(line), FKind(kind) {}

TSimNetServer::~TSimNetServer() { Stop(); }

bool TSimNetServer::Start(const std::string& address, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Only the first address getaddrinfo returns is used; port 0 lets the system choose one, which
  // is read back below.
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    FError = address + ": not an address to listen on";
    return false;
  }
  FListen = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  int one = 1;
  if (FListen >= 0) ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // SO_REUSEADDR lets a restart bind the port again while old connections linger; a backlog of 4
  // suffices since only one client is served at once.
  if (FListen < 0 || ::bind(FListen, found->ai_addr, found->ai_addrlen) != 0 || ::listen(FListen, 4) != 0) {
    FError = address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::freeaddrinfo(found);
    if (FListen >= 0) ::close(FListen);
    FListen = -1;
    return false;
  }
  ::freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(FListen, reinterpret_cast<sockaddr*>(&bound), &len);
  // FPort is the port actually bound, taken from getsockname for either address family, so port 0
  // reports the chosen port.
  FPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // The pipe is nonblocking so Stop's write can never block. If creating it fails, the listening
  // socket stays open until Stop closes it.
  if (::pipe2(FWake, O_CLOEXEC | O_NONBLOCK) != 0) {
    FError = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  FThread = std::thread([this] { Serve(); });
  return true;
}

void TSimNetServer::Stop() {
  // Order matters: flag, wake, join, then close, so the thread never polls a descriptor that is
  // already closed. Repeat calls do nothing, because the thread is no longer joinable and every
  // descriptor is already -1.
  FStop = true;
  if (FWake[1] >= 0) {
    const char c = 0;
    [[maybe_unused]] const ssize_t w = ::write(FWake[1], &c, 1);
  }
  if (FThread.joinable()) FThread.join();
  for (int* fd : {&FListen, &FWake[0], &FWake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::vector<bool> TSimNetServer::Wait(const std::vector<int>& fds, int ms) {
  std::vector<pollfd> p;
  for (const int fd : fds) p.push_back({fd, POLLIN, 0});
  // The wake descriptor goes last and is not reported. Once Stop has written its byte, which
  // nothing reads, every later poll returns at once and the loops see FStop.
  p.push_back({FWake[0], POLLIN, 0});
  std::vector<bool> ready(fds.size(), false);
  // A timeout or error reports nothing ready. Any revents counts, so hangups and errors also wake
  // the caller, whose recv then sees 0 or a failure.
  if (::poll(p.data(), p.size(), ms) <= 0) return ready;
  for (std::size_t i = 0; i < fds.size(); ++i) ready[i] = p[i].revents != 0;
  return ready;
}

void TSimNetServer::Serve() {
  while (!FStop) {
    // The 500 ms timeout only bounds how long the loop goes without checking FStop; a wake returns
    // at once.
    if (!Wait({FListen}, 500)[0]) continue;
    const int client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Log("client connected");
    if (FKind == TKind::Raw)
      ServeRaw(client);
    else
      ServeModbusTcp(client);
    ::close(client);
    Log("client gone");
  }
}

// The client's bytes go to the line as a master's would, the line's to the client.
void TSimNetServer::ServeRaw(int client) {
  // The slave is opened afresh for each client, as the tool would open it, and closed when that
  // client leaves.
  const int line = ::open(FLine.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line < 0) {
    Log("cannot open the line: " + std::string(std::strerror(errno)));
    return;
  }
  termios t{};
  // Raw mode keeps the terminal layer from translating or holding back bytes, so the instruments
  // see exactly what the client sent.
  if (::tcgetattr(line, &t) == 0) {
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(line, TCSANOW, &t);
  }
  std::uint8_t buf[1024];
  bool open = true;
  while (!FStop && open) {
    const std::vector<bool> ready = Wait({client, line}, 500);
    if (ready[0]) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      // EINTR and EAGAIN keep the connection; zero (peer closed) or any other error ends it. A
      // short write to the line is only logged, not retried.
      if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) open = false;
      if (n > 0 && ::write(line, buf, static_cast<std::size_t>(n)) != n) Log("line took a request only in part");
    }
    if (ready[1]) {
      const ssize_t n = ::read(line, buf, sizeof buf);
      if (n > 0 && !SendAll(client, buf, static_cast<std::size_t>(n))) open = false;
    }
  }
  ::close(line);
}

// One MBAP request at a time: the Modbus instrument at the unit id answers
// it as it would on the line (faults included); nothing goes back when it
// stays silent, as from a gateway whose instrument did not answer.
void TSimNetServer::ServeModbusTcp(int client) {
  std::vector<std::uint8_t> in;
  std::uint8_t buf[1024];
  while (!FStop) {
    if (!Wait({client}, 500)[0]) continue;
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    if (n < 0) continue;
    in.insert(in.end(), buf, buf + n);
    while (in.size() >= kMbapHeaderSize) {
      // Bytes 4..5 are the MBAP length, counting the unit id plus the PDU, and bytes 2..3, the
      // protocol id, must be zero. A bad header ends the connection, since the stream cannot be
      // resynchronised.
      const std::size_t length = static_cast<std::size_t>((in[4] << 8) | in[5]);
      if (in[2] != 0 || in[3] != 0 || length < 2 || length > kMbapMaxLength) {
        Log("not a Modbus TCP request: connection dropped");
        return;
      }
      // An incomplete request stays buffered until more bytes arrive.
      if (in.size() < 6 + length) break;
      TSimFrame frame;
      frame.Kind = TSimFrameKind::Modbus;
      frame.Bytes.assign(in.begin() + 6, in.begin() + static_cast<std::ptrdiff_t>(6 + length));
      // The RTU CRC is appended low byte first: for MBAP 00 01 00 00 00 06 01 03 00 00 00 02 the
      // frame is 01 03 00 00 00 02 followed by its CRC.
      const std::uint16_t crc = QvmUtils::ModbusCrc16(0xFFFF, frame.Bytes);
      frame.Bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
      frame.Bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
      // The transaction and protocol ids are kept to be echoed in the reply.
      const std::vector<std::uint8_t> header(in.begin(), in.begin() + 4);
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(6 + length));
      // A unit id with no Modbus instrument behind it is handled as a silent one.
      const TSimAnswer a = FLine.Listens(TSimFrameKind::Modbus, frame.Bytes[0]) ? FLine.Answer(frame) : TSimAnswer{"no instrument", {}};
      if (!a.Refused.empty() || a.Out.Silent || a.Out.Bytes.size() < 3) {
        Log("request to unit " + std::to_string(frame.Bytes[0]) + ": no reply");
        continue;
      }
      // The reply without its CRC, after the instrument's own delay.
      if (a.Out.ExtraTurnaroundMs > 0) Wait({}, static_cast<int>(a.Out.ExtraTurnaroundMs));
      // The delay waits on the wake pipe, so Stop cuts it short and nothing is sent afterwards.
      if (FStop) return;
      // The MBAP length is the RTU reply minus its two CRC bytes: 01 03 04, four data bytes and
      // the CRC make 9 bytes, giving length 7.
      const std::size_t pdu = a.Out.Bytes.size() - 2;
      std::vector<std::uint8_t> reply = header;
      reply.push_back(static_cast<std::uint8_t>(pdu >> 8));
      reply.push_back(static_cast<std::uint8_t>(pdu & 0xFF));
      reply.insert(reply.end(), a.Out.Bytes.begin(), a.Out.Bytes.begin() + static_cast<std::ptrdiff_t>(pdu));
      if (!SendAll(client, reply.data(), reply.size())) return;
    }
  }
}
