// A scripted TCP peer for the network line tests: listens on 127.0.0.1 at a
// port of the system's choosing, takes one connection at a time and works
// it with time limits (no sleeps: every wait ends at the event it waits for).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class TLoopbackServer {
 public:
  using TBytes = std::vector<std::uint8_t>;

  TLoopbackServer() {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 4) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
  }
  ~TLoopbackServer() {
    Drop();
    if (FListen >= 0) ::close(FListen);
  }
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;

  std::uint16_t Port() const { return FPort; }
  std::string Url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(FPort); }

  // Takes the next connection within Ms (the one before is dropped).
  bool Accept(int ms = 2000) {
    Drop();
    pollfd p{FListen, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    FConn = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    return FConn >= 0;
  }
  // Takes no more connections: a connect from now on is refused.
  void StopListening() {
    if (FListen >= 0) ::close(FListen);
    FListen = -1;
  }
  // Closes the connection (Reset: with a reset rather than an orderly end).
  void Drop(bool reset = false) {
    if (FConn < 0) return;
    if (reset) {
      linger l{1, 0};
      ::setsockopt(FConn, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(FConn);
    FConn = -1;
  }
  // Reads until Count bytes have come or Ms have passed.
  TBytes Read(std::size_t count, int ms = 2000) {
    TBytes out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < count && FConn >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{FConn, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buf[512];
      const ssize_t n = ::recv(FConn, buf, std::min(sizeof buf, count - out.size()), 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  // How many bytes one receive call gets within Ms (a frame sent in one go arrives in one).
  TBytes ReadOnce(int ms = 2000) {
    TBytes out;
    pollfd p{FConn, POLLIN, 0};
    if (FConn < 0 || ::poll(&p, 1, ms) <= 0) return out;
    std::uint8_t buf[1024];
    const ssize_t n = ::recv(FConn, buf, sizeof buf, 0);
    if (n > 0) out.assign(buf, buf + n);
    return out;
  }
  bool Write(const TBytes& bytes) {
    return FConn >= 0 && ::send(FConn, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int FListen = -1;
  int FConn = -1;
  std::uint16_t FPort = 0;
};
