/*
 * Carries the TCP connection of a network line. Connect resolves the host, tries each address in
 * turn with a non-blocking socket, and waits for it against one deadline. Send, Receive and
 * WaitReadable then work on the socket that succeeded, which is kept in FSocket as an integer and
 * is -1 when there is none. The helpers in the anonymous namespace hide the differences between
 * Winsock and POSIX (error codes, closing, polling, start-up), so the methods share one code path.
 * A failure that ends the connection closes the socket and leaves its reason in FError.
 */
#include "QvmTcpSocket.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "QvmSystemError.h"

namespace {

#if defined(_WIN32)
using TNativeSocket = SOCKET;
constexpr TNativeSocket kNoSocket = INVALID_SOCKET;
int LastSocketError() { return ::WSAGetLastError(); }
bool WouldBlock(int err) { return err == WSAEWOULDBLOCK; }
bool InProgress(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }
void CloseNative(TNativeSocket s) { ::closesocket(s); }
int PollSockets(WSAPOLLFD* fds, ULONG n, int ms) { return ::WSAPoll(fds, n, ms); }
using TPollFd = WSAPOLLFD;
// Winsock must be started before any socket call. call_once makes the first caller do it even
// across threads, and every later caller reuses the remembered result.
bool StartSockets() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}
bool MakeNonBlocking(TNativeSocket s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}
std::string SocketErrorText(int err) { return QvmSystemErrorText(static_cast<unsigned long>(err)); }
constexpr int kSendFlags = 0;
#else
using TNativeSocket = int;
constexpr TNativeSocket kNoSocket = -1;
int LastSocketError() { return errno; }
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool InProgress(int err) { return err == EINPROGRESS; }
void CloseNative(TNativeSocket s) { ::close(s); }
int PollSockets(pollfd* fds, nfds_t n, int ms) { return ::poll(fds, n, ms); }
using TPollFd = pollfd;
bool StartSockets() { return true; }
// Non-blocking so that connect returns at once and the deadline governs the wait. FD_CLOEXEC keeps
// the socket out of programs started by exec. F_SETFD replaces the descriptor flags, which here
// hold only close-on-exec.
bool MakeNonBlocking(TNativeSocket s) {
  const int flags = ::fcntl(s, F_GETFL);
  return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(s, F_SETFD, FD_CLOEXEC) == 0;
}
std::string SocketErrorText(int err) { return std::strerror(err); }
constexpr int kSendFlags = MSG_NOSIGNAL;  // a closed peer is an error, not a signal
#endif

TNativeSocket Native(std::intptr_t s) { return static_cast<TNativeSocket>(s); }

using Clock = std::chrono::steady_clock;

// Clamped at 0, so a deadline that has passed makes poll return at once instead of getting a
// negative timeout, which poll would take as waiting for ever.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

bool TQvmTcpSocket::Connected() const { return FSocket != -1; }

void TQvmTcpSocket::Close() {
  if (FSocket == -1) return;
  CloseNative(Native(FSocket));
  FSocket = -1;
}

bool TQvmTcpSocket::Connect(const std::string& host, std::uint16_t port, int timeoutMs) {
  Close();
  FError.clear();
  if (!StartSockets()) {
    FError = "the network is not available";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    FError = "host not found: " + host;
    return false;
  }
  // One deadline covers all addresses. With two addresses and a 3000 ms limit, if the first hangs
  // for 2500 ms, the second gets only the remaining 500 ms.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string lastError = "cannot connect";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const TNativeSocket s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == kNoSocket) {
      lastError = SocketErrorText(LastSocketError());
      continue;
    }
    if (!MakeNonBlocking(s)) {
      lastError = SocketErrorText(LastSocketError());
      CloseNative(s);
      continue;
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    int err = 0;
    if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
      err = LastSocketError();
      // A non-blocking connect reports that it is in progress. The socket becomes writable when
      // the attempt ends either way, and SO_ERROR then gives 0 for success or the reason it
      // failed.
      if (InProgress(err)) {
        TPollFd p{};
        p.fd = s;
        p.events = POLLOUT;
        const int r = PollSockets(&p, 1, MsLeft(deadline));
        if (r <= 0) {
          // Whole seconds rounded up: 3000 ms reads "3 s" and 1500 ms reads "2 s".
          lastError = "connect timed out after " + std::to_string((timeoutMs + 999) / 1000) + " s";
          CloseNative(s);
          continue;
        }
        socklen_t len = sizeof err;
        err = 0;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      }
    }
    if (err != 0) {
      lastError = SocketErrorText(err);
      CloseNative(s);
      continue;
    }
    ::freeaddrinfo(found);
    // Stored as intptr_t so the header needs no socket types; Native turns it back into the
    // platform's type.
    FSocket = static_cast<std::intptr_t>(s);
    return true;
  }
  ::freeaddrinfo(found);
  FError = lastError;
  return false;
}

// Loops until every byte is taken, moving Done on after each partial send. StallMs bounds the
// whole call, not each wait.
bool TQvmTcpSocket::Send(const std::uint8_t* data, std::size_t count, int stallMs) {
  if (FSocket == -1) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(stallMs);
  std::size_t done = 0;
  while (done < count) {
    const auto n = ::send(Native(FSocket), reinterpret_cast<const char*>(data + done),
                          static_cast<int>(count - done), kSendFlags);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int err = LastSocketError();
    // Interrupted by a signal before anything was sent: try again.
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && !WouldBlock(err)) {
      FError = SocketErrorText(err);
      Close();
      return false;
    }
    TPollFd p{};
    p.fd = Native(FSocket);
    p.events = POLLOUT;
    // The system's send buffer is full, so wait for room with whatever is left of StallMs. A stall
    // sets FError but leaves the connection open.
    if (MsLeft(deadline) == 0 || PollSockets(&p, 1, MsLeft(deadline)) <= 0) {
      FError = "the connection takes no data";
      return false;
    }
  }
  return true;
}

// Makes one recv on the non-blocking socket, so no data returns Empty rather than waiting. A
// result of 0 means the peer closed the connection in order.
TNetReceive TQvmTcpSocket::Receive(std::uint8_t* data, std::size_t max, std::size_t& received) {
  received = 0;
  if (FSocket == -1) return TNetReceive::Closed;
  for (;;) {
    const auto n = ::recv(Native(FSocket), reinterpret_cast<char*>(data), static_cast<int>(max), 0);
    if (n > 0) {
      received = static_cast<std::size_t>(n);
      return TNetReceive::Data;
    }
    if (n == 0) {
      FError = "the connection was closed by the other side";
      Close();
      return TNetReceive::Closed;
    }
    const int err = LastSocketError();
    if (err == EINTR) continue;
    if (WouldBlock(err)) return TNetReceive::Empty;
    FError = SocketErrorText(err);
    Close();
    return TNetReceive::Closed;
  }
}

// True when data or the end of the connection can be read within Ms. False on timeout, on a poll
// error, or when there is no socket. Receive then tells which of these happened.
bool TQvmTcpSocket::WaitReadable(int ms) {
  if (FSocket == -1) return false;
  TPollFd p{};
  p.fd = Native(FSocket);
  p.events = POLLIN;
  return PollSockets(&p, 1, ms) > 0;
}
